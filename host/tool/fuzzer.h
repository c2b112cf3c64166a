// cvhost fuzz: a search for parameters that break the host's rules beyond those validate
// generates. Its inputs are made by the mutation engine (checks/mutations.h) from a pool: the
// parameters that validate generates for the run's level and seed, and the files of the corpus
// folder. They go through the call checks (those of checks/check_calls.cpp) in batches of
// kFuzzBatch, each batch as validate runs its checks with the author's own parameters alone:
// every registered function (or --functions) called with each input of the batch in turn under
// each check's host condition, each check in a process of its own, --jobs at once, each call held
// to the run's limit, each finding judged by the check's rules, proven by its repeat line and
// shrunk as validate does it. A batch is so a sequence of calls in one process: a fault that
// only a sequence of inputs brings out is found there, and its proof says that it depends on
// earlier calls.
//
// The batches run one after another, so the first that finds something is the lowest by its
// number on any machine and with any --jobs: the same seed, corpus and --runs give the same
// finding. A finding ends the run (with --keep-going, only the check that made it), its input is
// saved into the corpus folder, and the run ends as validate's does: the checks' lines, the
// summary, the reports and the exit code.
#pragma once

#include <cstddef>

#include "tool/options.h"

namespace cvhost {

// The inputs of one batch.
constexpr size_t kFuzzBatch = 32;
// The runs of a fuzz given neither --runs nor --time.
constexpr uint64_t kDefaultFuzzRuns = 1000;
// The most files of a corpus folder read, the most bytes of each and of all of them.
constexpr size_t kMostCorpusFiles = 10000;
constexpr size_t kMostCorpusBytes = 64u << 20;

// Runs the search; answers the exit code as validate's.
int Fuzz(const FuzzOptions& options);

}  // namespace cvhost
