# Authenticode signing of the delivered executable, when its maker has configured a certificate.
#
# tools/sign.sh is the target's linker launcher: the linker writes into a hidden folder beside the executable, and
# only the signed file is renamed to the executable's name, which each link removes first. So that name holds a signed
# file or nothing: a signing that fails, or a build killed while signing, leaves nothing that could be shipped
# unsigned, and the next build, finding the executable missing, links and signs again. The folder of a killed build,
# with the unsigned link in it, goes at that next link too. $<TARGET_FILE> is still the file that ships. Without
# a certificate no launcher is set at all, so an unsigned build is exactly the build that this file was never part
# of. The password is never known to CMake: tools/sign.sh reads it from the environment of the build
# (VELLUMTIDE_SIGN_PASSWORD) when the link runs.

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
    set(launcher ${CMAKE_COMMAND} -E env OSSLSIGNCODE=${VELLUMTIDE_OSSLSIGNCODE}
                 ${vellumtide_sign_script} ${timestamp} --link ${pkcs12})
    # Only the launcher of the language that links the target is used; the other costs nothing.
    set_target_properties(${target} PROPERTIES C_LINKER_LAUNCHER "${launcher}" CXX_LINKER_LAUNCHER "${launcher}")
    # A new certificate or a changed script relinks, and so signs again; nothing else would notice them.
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${pkcs12} ${vellumtide_sign_script})
endfunction()
