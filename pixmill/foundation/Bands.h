// Parallel bands for image operations and for the formats' row reading: the work splits
// its rows (or any run of independent items) into bands that threads work on at once.
// Each item is computed by exactly one thread from inputs no band writes, so the result
// never depends on the number of threads. The threads are one pool per process, started
// by the first run that wants them and reused by every later one, so an operation starts
// no thread of its own.
#pragma once

#include <cstdint>
#include <functional>

// The setting that gives the band threads of one operation; 0 (the default) chooses.
inline constexpr const wchar_t* kImageThreadsKey = L"local.ImageThreads";

// Band threads per operation: local.ImageThreads when above 0, else the CPUs this
// process may run on divided by its execution threads, at least 1.
int ImageThreadCount();

// Calls work(begin, end) over consecutive bands that together cover 0 .. count - 1, at
// most threads of them at once (0: ImageThreadCount()), the calling thread among them,
// each band at least minPerBand items long; small runs stay on the calling thread. The
// first exception a band throws is rethrown on the calling thread once every band has
// finished. work may run bands itself, and several threads may call this at once.
void RunBands(int64_t count, int64_t minPerBand, const std::function<void(int64_t begin, int64_t end)>& work,
              int threads = 0);
