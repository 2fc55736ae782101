# The two commands that a fresh machine needs: `make run` and `make test`. Both install what is missing first.
.PHONY: run test deps format bench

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
