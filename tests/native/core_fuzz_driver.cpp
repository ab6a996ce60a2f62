// The fuzz target's driver of our own (the target is core_fuzz.cpp), so that
// it builds with any C++ compiler; built with -DCORE_FUZZ_LIBFUZZER it is left
// out and libFuzzer runs the target instead.
//
//   core_fuzz [--iterations N] [--seconds S] [--seed K] [--crash-dir DIR] FILE_OR_DIR...
//   core_fuzz --write-seeds DIR
//
// The driver runs every given file once (a folder's files but for README
// and hidden ones), then, when given iterations or seconds, mutates those
// inputs and runs the results: exactly N of them, or as many as S seconds
// allow. Any failed check aborts; the input being run is then saved as
// DIR/crash-<hash> (default: the current folder). A long run says on stderr
// every minute how far it is; the last line on stdout is always
//   core_fuzz: summary: inputs T files F mutated M seconds S seed K
// (T = F + M). --write-seeds writes a few small valid inputs
// (core_fuzz_seeds.cpp), which are also what is mutated when no file is given.
#include "core_fuzz.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#ifndef CORE_FUZZ_LIBFUZZER

extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

namespace fs = std::filesystem;
using Rng = std::mt19937_64;

constexpr std::size_t kMaxSize = 16384;
constexpr unsigned kInputSeconds = 60;   // an input running longer than this is a finding
constexpr double kProgressSeconds = 60;  // how often a long run says how far it is

// The input being run, saved when the process dies on it.
const std::uint8_t* current = nullptr;
std::size_t currentSize = 0;
char crashDir[2048] = ".";
volatile sig_atomic_t saved = 0;

void writeAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n <= 0) return;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Only async-signal-safe calls: this runs from signal handlers.
void saveCurrent() {
    if (!current || saved) return;
    saved = 1;
    std::uint64_t hash = 14695981039346656037ull;
    for (std::size_t i = 0; i < currentSize; ++i) hash = (hash ^ current[i]) * 1099511628211ull;
    char path[2100];
    std::size_t n = 0;
    for (const char* s = crashDir; *s && n < 2040; ++s) path[n++] = *s;
    for (const char* s = "/crash-"; *s; ++s) path[n++] = *s;
    for (int shift = 60; shift >= 0; shift -= 4) path[n++] = "0123456789abcdef"[hash >> shift & 15];
    path[n] = 0;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    writeAll(fd, current, currentSize);
    close(fd);
    writeAll(2, "core_fuzz: input saved as ", 26);
    writeAll(2, path, n);
    writeAll(2, "\n", 1);
}

void onSignal(int sig) {
    if (sig == SIGALRM) writeAll(2, "core_fuzz: an input ran too long\n", 33);
    saveCurrent();
    signal(sig == SIGALRM ? SIGABRT : sig, SIG_DFL);
    raise(sig == SIGALRM ? SIGABRT : sig);
}

void armCrashSaving() {
    signal(SIGABRT, onSignal);
    signal(SIGALRM, onSignal);
    if (__sanitizer_set_death_callback) {
        __sanitizer_set_death_callback(saveCurrent);  // sanitizers report faults themselves
    } else {
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(sig, onSignal);
    }
}

int run(const Vec& input) {
    current = input.data();
    currentSize = input.size();
    alarm(kInputSeconds);
    fuzzOne(input.data(), input.size());
    alarm(0);
    current = nullptr;
    return depth;
}

// ---- mutation ----

std::size_t below(Rng& rng, std::size_t bound) { return bound ? rng() % bound : 0; }

Vec inflateAll(const Vec& stream) {
    const core::ByteSpan piece(stream.data(), stream.size());
    Inflation result = inflatePieces({&piece, 1}, std::size_t{4} << 20, 65536);
    return result.outcome.ok() && result.kept.size() == static_cast<std::size_t>(result.total) ? result.kept
                                                                                               : Vec{};
}

// Changes scanlines where a decoder looks: filter bytes, row ends, samples.
void mutateScanlines(Vec& scan, std::size_t stride, Rng& rng) {
    const std::size_t rows = scan.size() / stride;
    switch (rng() % 5) {
        case 0:
            if (rows) scan[below(rng, rows) * stride] = static_cast<std::uint8_t>(below(rng, 8));
            break;
        case 1: scan.push_back(static_cast<std::uint8_t>(rng())); break;
        case 2:
            if (!scan.empty()) scan.pop_back();
            break;
        case 3:
            scan.insert(scan.end(), scan.begin(),
                        scan.begin() + static_cast<std::ptrdiff_t>(std::min(stride, scan.size())));
            break;
        default:
            for (int i = 0; i < 4 && !scan.empty(); ++i)
                scan[below(rng, scan.size())] = static_cast<std::uint8_t>(rng());
    }
}

Vec mutate(Vec in, const std::vector<Vec>& pool, Rng& rng) {
    static const std::uint8_t interesting[] = {0, 1, 2, 3, 4, 5, 6, 0x7F, 0x80, 0xFF, 0x78, 0x9C, 0xDA};
    for (int ops = 1 + static_cast<int>(below(rng, 4)); ops > 0; --ops) {
        const std::size_t pos = below(rng, in.size());
        switch (rng() % 11) {
            case 0:
                if (!in.empty()) in[pos] ^= static_cast<std::uint8_t>(1u << below(rng, 8));
                break;
            case 1:
                if (!in.empty())
                    in[pos] = rng() % 2 ? interesting[below(rng, sizeof interesting)]
                                        : static_cast<std::uint8_t>(rng());
                break;
            case 2: in.resize(pos); break;
            case 3: {
                const Vec bytes =
                    rng() % 2 || in.empty()
                        ? Vec(1 + below(rng, 16), static_cast<std::uint8_t>(rng()))
                        : Vec(in.begin() + pos, in.begin() + std::min(in.size(), pos + 1 + below(rng, 16)));
                in.insert(in.begin() + static_cast<std::ptrdiff_t>(below(rng, in.size() + 1)), bytes.begin(),
                          bytes.end());
                break;
            }
            case 4:
                in.erase(
                    in.begin() + static_cast<std::ptrdiff_t>(pos),
                    in.begin() + static_cast<std::ptrdiff_t>(std::min(in.size(), pos + 1 + below(rng, 16))));
                break;
            case 5: {
                const Vec& other = pool[below(rng, pool.size())];
                const std::size_t from = below(rng, other.size() + 1);
                in.resize(below(rng, in.size() + 1));
                in.insert(in.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
                break;
            }
            case 6:  // declared width or height: small, nudged, or anything
                if (in.size() >= kHeader) {
                    const std::size_t at = rng() % 2 ? 1 : 4;
                    std::uint32_t v = static_cast<std::uint32_t>(in[at] | in[at + 1] << 8 | in[at + 2] << 16);
                    const int how = static_cast<int>(rng() % 3);
                    v = how == 0   ? static_cast<std::uint32_t>(below(rng, 65))
                        : how == 1 ? v + static_cast<std::uint32_t>(below(rng, 5)) - 2
                                   : static_cast<std::uint32_t>(rng());
                    for (int i = 0; i < 3; ++i)
                        in[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
                }
                break;
            case 7:  // colour type, pieces, hint, mode
                if (!in.empty()) in[0] ^= static_cast<std::uint8_t>(1u << below(rng, 7));
                break;
            case 8:
                if (in.size() >= kHeader) in[7 + below(rng, 2)] = static_cast<std::uint8_t>(rng());
                break;
            default: {  // the scanlines inside the payload
                if (in.size() < kHeader) break;
                const bool alpha = in[0] & 1;
                const std::size_t width =
                    static_cast<std::size_t>(in[1] | in[2] << 8 | in[3] << 16) & 0xFFFFF;
                const std::size_t stride = width * (alpha ? 4 : 3) + 1;
                Vec payload(in.begin() + kHeader, in.end());
                if (in[0] & 0x20) {
                    mutateScanlines(payload, stride, rng);
                } else {
                    Vec scan = inflateAll(payload);
                    if (scan.empty() && !payload.empty()) break;
                    mutateScanlines(scan, stride, rng);
                    payload = compress(scan, static_cast<int>(below(rng, 10)));
                }
                in.resize(kHeader);
                in.insert(in.end(), payload.begin(), payload.end());
            }
        }
    }
    if (in.size() > kMaxSize) in.resize(kMaxSize);
    return in;
}

Vec readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Vec(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A folder's inputs are its files but for a README that says what the
// folder holds and hidden files.
bool isInput(const fs::path& path) {
    const std::string name = path.filename().string();
    return name.rfind("README", 0) != 0 && name.rfind('.', 0) != 0;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: core_fuzz [--iterations N] [--seconds S] [--seed K] [--crash-dir DIR] FILE_OR_DIR...\n"
        "       core_fuzz --write-seeds DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long iterations = 0, seed = std::random_device{}();
    double seconds = 0;
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--iterations" && hasValue) {
            iterations = std::stoull(argv[++i]);
        } else if (arg == "--seconds" && hasValue) {
            seconds = std::stod(argv[++i]);
        } else if (arg == "--seed" && hasValue) {
            seed = std::stoull(argv[++i]);
        } else if (arg == "--crash-dir" && hasValue) {
            std::snprintf(crashDir, sizeof crashDir, "%s", argv[++i]);
        } else if (arg == "--write-seeds" && hasValue) {
            const fs::path dir = argv[++i];
            fs::create_directories(dir);
            for (const auto& [name, input] : seeds()) {
                std::ofstream(dir / name, std::ios::binary)
                    .write(reinterpret_cast<const char*>(input.data()),
                           static_cast<std::streamsize>(input.size()));
            }
            return 0;
        } else if (arg.rfind("--", 0) == 0) {
            return usage();
        } else if (fs::is_directory(arg)) {
            std::vector<fs::path> inDir;
            for (const auto& entry : fs::directory_iterator(arg))
                if (entry.is_regular_file() && isInput(entry.path())) inDir.push_back(entry.path());
            std::sort(inDir.begin(), inDir.end());
            files.insert(files.end(), inDir.begin(), inDir.end());
        } else if (fs::is_regular_file(arg)) {
            files.emplace_back(arg);
        } else {
            std::fprintf(stderr, "core_fuzz: no such file or folder: %s\n", arg.c_str());
            return 2;
        }
    }
    armCrashSaving();
    const auto begun = std::chrono::steady_clock::now();
    const auto since = [](std::chrono::steady_clock::time_point from) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    };

    std::vector<Vec> pool;
    for (const fs::path& path : files) {
        std::fprintf(stderr, "core_fuzz: running %s\n", path.c_str());
        pool.push_back(readFile(path));
        run(pool.back());
    }
    std::printf("core_fuzz: ran %zu input file(s)\n", files.size());
    // The last line, in one form whatever the run: what a script adds up.
    const auto summary = [&](unsigned long long mutated) {
        std::printf("core_fuzz: summary: inputs %llu files %zu mutated %llu seconds %.1f seed %llu\n",
                    files.size() + mutated, files.size(), mutated, since(begun), seed);
    };
    if (iterations == 0 && seconds <= 0) {
        summary(0);
        return 0;
    }

    if (pool.empty())
        for (auto& [name, input] : seeds()) pool.push_back(std::move(input));
    const std::size_t seedCount = pool.size();
    Rng rng(seed);
    const auto start = std::chrono::steady_clock::now();
    unsigned long long done = 0, reached[5] = {};
    double reported = 0;
    for (;; ++done) {
        if (iterations && done >= iterations) break;
        if ((done & 63) == 0) {
            const double elapsed = since(start);
            if (seconds > 0 && elapsed >= seconds) break;
            if (elapsed >= reported + kProgressSeconds) {
                reported = elapsed;
                std::fprintf(stderr, "core_fuzz: %llu mutated inputs in %.0f s\n", done, elapsed);
            }
        }
        // Mostly from the seeds, sometimes from inputs that went deep.
        const Vec& parent = pool[rng() % 4 ? below(rng, seedCount) : below(rng, pool.size())];
        const Vec input = mutate(parent, pool, rng);
        const int reachedDepth = run(input);
        ++reached[reachedDepth];
        if (reachedDepth >= 3) {
            if (pool.size() < seedCount + 512)
                pool.push_back(input);
            else
                pool[seedCount + below(rng, 512)] = input;
        }
    }
    std::printf(
        "core_fuzz: %llu mutated inputs in %.1f s (seed %llu); reached: early %llu, geometry %llu, "
        "decoded %llu, filter refusal %llu, image %llu\n",
        done, since(start), seed, reached[0], reached[1], reached[2], reached[3], reached[4]);
    summary(done);
    return 0;
}

#endif  // CORE_FUZZ_LIBFUZZER
