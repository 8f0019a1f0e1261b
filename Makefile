# The two entry points of a fresh machine: `make run` and `make test`.
.PHONY: deps build run test asan clang fuzz

deps:
	scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default

run: build
	./build/default/pellora

test: build
	ctest --preset default

asan: deps
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

clang: deps
	cmake --preset clang
	cmake --build --preset clang
	ctest --preset clang

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz
