# Authenticode signing of the delivered executable, when its maker has configured a certificate.
#
# The signature is added by a step after the link, in place: the file that the build leaves is the file that ships,
# and every relink signs it again. Without a certificate no step is added at all, so an unsigned build is exactly the
# build that this file was never part of. The password is never known to CMake: tools/sign.sh reads it from the
# environment of the build (VELLUMTIDE_SIGN_PASSWORD) when the step runs.

set(VELLUMTIDE_SIGN_PKCS12 "$ENV{VELLUMTIDE_SIGN_PKCS12}" CACHE FILEPATH
    "PKCS#12 file with the Authenticode certificate and key that sign the executable; empty: left unsigned")
set(VELLUMTIDE_SIGN_TIMESTAMP_URL "$ENV{VELLUMTIDE_SIGN_TIMESTAMP_URL}" CACHE STRING
    "RFC 3161 timestamp server for the signature; empty: no timestamp")

get_filename_component(vellumtide_sign_script ${CMAKE_CURRENT_LIST_DIR}/../tools/sign.sh ABSOLUTE)

function(vellumtide_sign target)
    if(NOT VELLUMTIDE_SIGN_PKCS12)
        return()
    endif()
    get_filename_component(pkcs12 "${VELLUMTIDE_SIGN_PKCS12}" ABSOLUTE BASE_DIR ${CMAKE_BINARY_DIR})
    if(NOT EXISTS "${pkcs12}")
        message(FATAL_ERROR "VELLUMTIDE_SIGN_PKCS12 names '${pkcs12}', which does not exist")
    endif()
    find_program(VELLUMTIDE_OSSLSIGNCODE osslsigncode REQUIRED)
    set(timestamp)
    if(VELLUMTIDE_SIGN_TIMESTAMP_URL)
        set(timestamp --timestamp ${VELLUMTIDE_SIGN_TIMESTAMP_URL})
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E env OSSLSIGNCODE=${VELLUMTIDE_OSSLSIGNCODE}
                ${vellumtide_sign_script} ${timestamp} ${pkcs12} $<TARGET_FILE:${target}>
        COMMENT "Signing $<TARGET_FILE_NAME:${target}>"
        VERBATIM)
    # A new certificate or a changed script relinks, and so signs again; nothing else would notice them.
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${pkcs12} ${vellumtide_sign_script})
endfunction()
