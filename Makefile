# The README's two commands: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build app run test unit bench clean

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The application and the page it embeds, none of the test programs or benchmarks.
app: configure
	cmake --build $(BUILD_DIR) --target tarnwell -j $(JOBS)

run: app
	$(BUILD_DIR)/tarnwell

# Starts the test services, runs the UI's tests and every CTest label, stops the services.
test: build
	bash scripts/run-tests $(BUILD_DIR)

unit: build
	cd $(BUILD_DIR) && ctest -L unit --output-on-failure -j $(JOBS)

# Builds and runs every program declared with tarnwell_benchmark(); none is fine.
bench: build
	bash scripts/run-tests $(BUILD_DIR) bench

clean:
	rm -rf $(BUILD_DIR)
