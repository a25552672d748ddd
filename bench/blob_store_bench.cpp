// Blob files: the container's encode and decode of 1 MiB against raw LZ4_compress_default and
// LZ4_decompress_safe of the same input; and BlobStore put/get on tmpfs against the raw pipeline
// of the same work (SHA-256, LZ4, a synced temporary file renamed into place, the folder synced;
// read, decompress, hash). Ratios are raw time over Nimbar's time; the targets are at least 0.8.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lz4.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "storage/blobs/blob_container.h"
#include "storage/blobs/blob_store.h"
#include "storage/folder/data_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace nimbar::storage;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kInput = std::size_t{1} << 20;

// Something like a request body or a source file: words with some repetition.
std::string textLike(std::size_t n, unsigned seed) {
  static const char* words[] = {"request", "response", "header", "content", "value", "status", "json", "token",
                                "function", "return", "const", "auto", "std::string", "{", "}", "\n", "  ", "42"};
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < n) {
    s += words[gen() % (sizeof words / sizeof *words)];
    s += ' ';
    if (gen() % 7 == 0) s += std::to_string(gen());
  }
  s.resize(n);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BlobContainerCodec(benchmark::State& state) {
  const std::string input = textLike(kInput, 1);
  const std::string stored = BlobContainer::encode(input);
  std::vector<double> enc, rawEnc, dec, rawDec;
  for (auto _ : state) {
    for (int round = 0; round < 41; ++round) {
      enc.push_back(seconds([&] { benchmark::DoNotOptimize(BlobContainer::encode(input)); }));
      rawEnc.push_back(seconds([&] {
        std::string out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(input.size()))), '\0');
        const int n = LZ4_compress_default(input.data(), out.data(), static_cast<int>(input.size()),
                                           static_cast<int>(out.size()));
        out.resize(static_cast<std::size_t>(n));
        benchmark::DoNotOptimize(out);
      }));
      dec.push_back(seconds([&] { benchmark::DoNotOptimize(BlobContainer::decode(stored)); }));
      rawDec.push_back(seconds([&] {
        std::string out(input.size(), '\0');
        // The container's only block, without its 12 header bytes and 4 end bytes.
        const int n = LZ4_decompress_safe(stored.data() + 12, out.data(), static_cast<int>(stored.size() - 16),
                                          static_cast<int>(out.size()));
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out);
      }));
    }
  }
  const double e = median(enc), re = median(rawEnc), d = median(dec), rd = median(rawDec);
  state.counters["encode_ratio"] = re / e;
  state.counters["decode_ratio"] = rd / d;
  std::printf("blob container (1 MiB, ratio %.2f compressed): encode %.0f us vs raw %.0f us, ratio %.2f; decode %.0f us vs raw "
              "%.0f us, ratio %.2f (targets >= 0.80)\n",
              static_cast<double>(stored.size()) / static_cast<double>(input.size()), e * 1e6, re * 1e6, re / e,
              d * 1e6, rd * 1e6, rd / d);
}
BENCHMARK(BlobContainerCodec)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xF];
  }
  return out;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::abort();
  }
}

// The same work as put, without the store: hash, compress, two folders, a synced temporary file,
// rename, folder sync.
void rawPut(const fs::path& blobs, std::string_view content) {
  const std::string h = sha256Hex(content);
  const fs::path second = blobs / h.substr(0, 2) / h.substr(2, 2);
  const fs::path file = second / (h + ".lz4");
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0) return;
  std::string out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(content.size()))) + 16, '\0');
  const int n = LZ4_compress_default(content.data(), out.data() + 12, static_cast<int>(content.size()),
                                     static_cast<int>(out.size() - 16));
  out.resize(12 + static_cast<std::size_t>(n));
  out += "bv4$";
  ::mkdir(second.parent_path().c_str(), 0700);
  ::mkdir(second.c_str(), 0700);
  const fs::path temporary = second / ".tmp-raw";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  check(fd >= 0, "open");
  check(::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()), "write");
  check(::fsync(fd) == 0, "fsync");
  ::close(fd);
  check(::rename(temporary.c_str(), file.c_str()) == 0, "rename");
  const int dir = ::open(second.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(dir >= 0 && ::fsync(dir) == 0, "fsync folder");
  ::close(dir);
}

std::string rawGet(const fs::path& blobs, const std::string& h, std::size_t size) {
  const fs::path file = blobs / h.substr(0, 2) / h.substr(2, 2) / (h + ".lz4");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "open");
  struct stat st {};
  ::fstat(fd, &st);
  std::string stored(static_cast<std::size_t>(st.st_size), '\0');
  check(::read(fd, stored.data(), stored.size()) == static_cast<ssize_t>(stored.size()), "read");
  ::close(fd);
  std::string out(size, '\0');
  const int n = LZ4_decompress_safe(stored.data() + 12, out.data(), static_cast<int>(stored.size() - 16),
                                    static_cast<int>(out.size()));
  check(n == static_cast<int>(size) && sha256Hex(out) == h, "decode");
  return out;
}

void BlobStorePutGet(benchmark::State& state) {
  std::string t = "/dev/shm/nimbar-blob-bench-XXXXXX";
  if (::mkdtemp(t.data()) == nullptr) t = (fs::temp_directory_path() / "nimbar-blob-bench").string();
  fs::create_directories(fs::path(t) / "store" / "blobs");
  fs::create_directories(fs::path(t) / "raw" / "blobs");
  const BlobStore store{DataFolder(fs::path(t) / "store")};
  const fs::path rawBlobs = fs::path(t) / "raw" / "blobs";
  constexpr int kBlobs = 64;
  std::vector<std::string> contents;
  for (int i = 0; i < kBlobs; ++i) contents.push_back(textLike(kInput, 100 + static_cast<unsigned>(i)));
  std::vector<std::string> hashes;
  for (const auto& c : contents) hashes.push_back(sha256Hex(c));
  std::vector<double> put, rawPutT, get, rawGetT;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      for (int i = 0; i < kBlobs; ++i) {
        put.push_back(seconds([&] { benchmark::DoNotOptimize(store.put(contents[static_cast<std::size_t>(i)])); }));
        rawPutT.push_back(seconds([&] { rawPut(rawBlobs, contents[static_cast<std::size_t>(i)]); }));
      }
      for (int i = 0; i < kBlobs; ++i) {
        get.push_back(seconds([&] { benchmark::DoNotOptimize(store.get(hashes[static_cast<std::size_t>(i)])); }));
        rawGetT.push_back(seconds([&] { benchmark::DoNotOptimize(rawGet(rawBlobs, hashes[static_cast<std::size_t>(i)], kInput)); }));
      }
      for (int i = 0; i < kBlobs; ++i) {
        store.deleteBlob(hashes[static_cast<std::size_t>(i)]);
        fs::remove(rawBlobs / hashes[static_cast<std::size_t>(i)].substr(0, 2) / hashes[static_cast<std::size_t>(i)].substr(2, 2) /
                   (hashes[static_cast<std::size_t>(i)] + ".lz4"));
      }
    }
  }
  fs::remove_all(t);
  const double p = median(put), rp = median(rawPutT), g = median(get), rg = median(rawGetT);
  state.counters["put_ratio"] = rp / p;
  state.counters["get_ratio"] = rg / g;
  std::printf("blob store on %s (1 MiB): put %.0f us vs raw %.0f us, ratio %.2f; get %.0f us vs raw %.0f us, ratio %.2f "
              "(targets >= 0.80)\n",
              t.starts_with("/dev/shm") ? "tmpfs" : "disk", p * 1e6, rp * 1e6, rp / p, g * 1e6, rg * 1e6, rg / g);
}
BENCHMARK(BlobStorePutGet)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
