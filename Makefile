# The two entry points of a fresh machine: `make run` and `make test`.
# `make run` builds without -Werror, so a newer compiler's new warning never stops a user;
# `make test` (and so CI) builds with it in a tree of its own.
.PHONY: deps build run test asan clang fuzz

deps:
	scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default

run: build
	./build/default/pellora

test: deps
	cmake --preset ci
	cmake --build --preset ci
	ctest --preset ci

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
