#!/usr/bin/env bash
# Regenerates the seed corpora in tests/fuzz/corpus/ from the project's own
# builders (run after scripts/fuzz.sh has configured build-fuzz).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --build build-fuzz --target isp_fuzz_seeds
build-fuzz/tests/fuzz/isp_fuzz_seeds tests/fuzz/corpus
python3 tests/fuzz/trim_product_data.py data/product-data.json tests/fuzz/corpus/fuzz_product_data
