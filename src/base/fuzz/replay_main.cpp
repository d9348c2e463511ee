// Runs the fuzz target once over every file of the corpus folders (or files)
// named on the command line, so every build exercises the corpus. A file
// ending in ".b64" holds many inputs, one base64 text a line (the inputs the
// fuzzer found, minimised).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    fs::path p(argv[i]);
    if (fs::is_directory(p)) {
      for (const auto& e : fs::directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else {
      files.push_back(p);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "json_fuzz_replay: no corpus files\n");
    return 1;
  }
  size_t count = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (f.extension() == ".b64") {
      std::string line;
      while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto data = zek::Base64Decode(line);
        if (!data) {
          std::fprintf(stderr, "json_fuzz_replay: %s: a line is not base64\n", f.c_str());
          return 1;
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data->data()), data->size());
        ++count;
      }
      continue;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ++count;
  }
  std::printf("replayed %zu inputs\n", count);
  return 0;
}
