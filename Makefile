# Convenience wrappers around scripts/.
.PHONY: deps build run test
deps:
	bash scripts/install-deps.sh
build:
	bash scripts/build.sh
run:
	bash scripts/run.sh
test:
	bash scripts/test.sh
