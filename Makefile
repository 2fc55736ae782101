# The two commands that a fresh machine needs: `make run` and `make test`. Both install what is missing first.
.PHONY: run test deps format bench fuzz

deps:
	@tools/deps.sh

test: deps
	@tools/test-all.sh

run: deps
	@cmake --preset windows >/dev/null && cmake --build --preset windows
	@tools/run.sh $(ARGS)

bench: deps
	@cmake --preset windows >/dev/null && cmake --build --preset windows
	@tools/bench.sh

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

# Every fuzz target for FUZZ_SECONDS each (make fuzz FUZZ_SECONDS=60), all at once; `make test` runs them briefly.
FUZZ_SECONDS ?= 300
fuzz: deps
	@cmake --preset fuzz >/dev/null && cmake --build --preset fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --preset fuzz --timeout $$(( $(FUZZ_SECONDS) + 600 ))
