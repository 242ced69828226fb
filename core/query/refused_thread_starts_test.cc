// Opens, searches, fetches and reloads while the system refuses to start
// threads. Every call must end: with the answer it gives when threads can be
// had, or, where it could not get a thread, with the Other I/O error
// "background task failed". Once starts are allowed again, every call is
// served as before.
//
// Each case is one of which starts fail x operation x number of callers, and
// needs a process of its own (ctest runs each so): the runtime is
// process-wide, and what a case refuses depends on which threads exist when
// it begins. A calling thread that is new has no blocking thread of its own
// yet, so every caller here is a fresh thread and its first file read asks
// for a start. The pool keeps the threads that the set-up's open and search
// started, idle and ready to be woken, except where only pool starts are
// refused: there the set-up starts no pool thread, so that the case's batches
// must ask for new ones.
//
// A hang cannot be joined or left behind: a call that has not returned within
// the liveness bound is reported with its case, and the process ends.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/index/index.h"
#include "core/query/merged_search.h"
#include "core/query/term.h"
#include "core/runtime/cpu_count.h"
#include "core/runtime/runtime.h"
#include "core/runtime/threads.h"
#include "tests/writer/index_writer.h"

namespace zelvar {
namespace {

namespace tw = test_writer;
using runtime::ThreadRole;

// Which thread starts the system refuses.
enum class Refusal { kAll, kEveryOther, kPartners, kPool, kFirst, kSecond, kThird };

enum class Operation { kOpenOne, kOpenMany, kSearchOne, kSearchMany, kFetch, kReload };

using Case = std::tuple<Refusal, Operation, size_t>;  // and the callers at once

constexpr size_t kManyCallers = 600;  // more than may have a blocking thread of their own
// Rounds of calls while starts are refused, each with callers of its own: a
// few callers make several rounds, so that every case asks for a few starts
// at least; many callers make one.
size_t rounds_for(size_t callers) { return callers < 100 ? 3 : 1; }
constexpr size_t kSegments = 6;
// Enough documents for every fetch of a case to read a block of its own.
constexpr size_t kDocsPerSegment = kManyCallers / kSegments;
constexpr size_t kLimit = 10;
// A deadlock detector, never a speed threshold: a call takes milliseconds,
// even under a sanitizer on a loaded machine.
constexpr std::chrono::seconds kLiveness{60};

constexpr std::string_view kTaskFailed = "IO error: background task failed";
// What refusing an index's idle thread answers (the refusal's EAGAIN).
constexpr std::string_view kIdleRefused = "IO error: Resource temporarily unavailable (os error 11)";

const char* refusal_name(Refusal refusal) {
  switch (refusal) {
    case Refusal::kAll: return "All";
    case Refusal::kEveryOther: return "EveryOther";
    case Refusal::kPartners: return "PartnersOnly";
    case Refusal::kPool: return "PoolOnly";
    case Refusal::kFirst: return "First";
    case Refusal::kSecond: return "Second";
    case Refusal::kThird: return "Third";
  }
  return "?";
}

const char* operation_name(Operation op) {
  switch (op) {
    case Operation::kOpenOne: return "OpenOneSegment";
    case Operation::kOpenMany: return "OpenManySegments";
    case Operation::kSearchOne: return "SearchOneSegment";
    case Operation::kSearchMany: return "SearchManySegments";
    case Operation::kFetch: return "Fetch";
    case Operation::kReload: return "Reload";
  }
  return "?";
}

std::string case_name(const Case& c) {
  const auto& [refusal, op, callers] = c;
  return std::string(refusal_name(refusal)) + "_" + operation_name(op) + "_" + std::to_string(callers) + "Callers";
}

// The start refused by kFirst, kSecond or kThird, counting from 1.
uint64_t nth(Refusal refusal) {
  return refusal == Refusal::kFirst ? 1 : refusal == Refusal::kSecond ? 2 : refusal == Refusal::kThird ? 3 : 0;
}

// Set on a thread whose own start of an idle thread was refused: an index's
// worker pool starts its first thread from the thread that opens it.
thread_local bool t_idle_start_refused = false;

// Refuses thread starts as `refusal` says while alive, and counts the starts
// asked for and refused, by role. Install it before the callers start and
// drop it after they have returned.
class RefusedStarts {
 public:
  explicit RefusedStarts(Refusal refusal)
      : refusal_(refusal),
        seam_([this](ThreadRole role, pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                     void* arg) {
          const size_t index = static_cast<size_t>(role);
          const uint64_t n = ++asked_total_;
          ++asked_[index];
          if (!refuses(role, n)) return pthread_create(thread, attr, routine, arg);
          ++refused_[index];
          if (role == ThreadRole::kIdle) t_idle_start_refused = true;
          return EAGAIN;
        }) {}

  uint64_t asked_total() const { return asked_total_; }
  uint64_t asked(ThreadRole role) const { return asked_[static_cast<size_t>(role)]; }
  uint64_t refused(ThreadRole role) const { return refused_[static_cast<size_t>(role)]; }
  uint64_t refused_total() const {
    return refused(ThreadRole::kIdle) + refused(ThreadRole::kPartner) + refused(ThreadRole::kPool);
  }

 private:
  // `n` counts from 1 every start asked for while this is installed.
  bool refuses(ThreadRole role, uint64_t n) const {
    switch (refusal_) {
      case Refusal::kAll: return true;
      case Refusal::kEveryOther: return n % 2 == 1;
      case Refusal::kPartners: return role == ThreadRole::kPartner;
      case Refusal::kPool: return role == ThreadRole::kPool;
      case Refusal::kFirst:
      case Refusal::kSecond:
      case Refusal::kThird: return n == nth(refusal_);
    }
    return false;
  }

  const Refusal refusal_;
  std::atomic<uint64_t> asked_total_{0};
  std::atomic<uint64_t> asked_[3] = {};
  std::atomic<uint64_t> refused_[3] = {};
  runtime::ScopedThreadCreate seam_;  // last: installed once the counts exist
};

// Runs call(0), ..., call(n - 1) at once, each on a thread of its own started
// for it, which stays alive until every call has returned, so that the
// callers hold their blocking threads together. A call that has not returned
// within kLiveness is a hang: reported, and the process ends.
void on_fresh_threads(size_t n, const std::function<void(size_t)>& call, const std::string& what) {
  std::atomic<size_t> returned{0};
  std::latch ready(static_cast<std::ptrdiff_t>(n));
  std::latch all_returned(1);
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      call(i);
      returned.fetch_add(1, std::memory_order_release);
      all_returned.wait();
    });
  }
  const auto until = std::chrono::steady_clock::now() + kLiveness;
  while (returned.load(std::memory_order_acquire) < n && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (const size_t done = returned.load(std::memory_order_acquire); done < n) {
    ADD_FAILURE() << what << ": " << done << " of " << n << " calls returned within " << kLiveness.count()
                  << " s: the rest hang";
    std::fflush(stdout);
    std::_Exit(1);
  }
  all_returned.count_down();
  for (std::thread& thread : threads) thread.join();
}

std::string describe_hits(const Result<std::vector<Hit>>& hits) {
  if (!hits.has_value()) return hits.error().to_string();
  std::string out = "hits:";
  for (const Hit& hit : *hits) {
    out += " " + std::to_string(hit.doc_id) + "@" + std::to_string(std::bit_cast<uint32_t>(hit.score));
  }
  return out;
}

std::string describe_index(const Index& index) {
  return std::to_string(index.num_segments()) + " segments, " + std::to_string(index.num_docs()) + " documents";
}

std::string fetch(const Index& index, uint32_t doc_id) {
  auto doc = index.doc(doc_id);
  if (!doc.has_value()) return doc.error().to_string();
  if (!doc->has_value()) return "absent";
  for (const auto& [field, value] : (*doc)->field_values) {
    if (field == 0 && value.is<FieldValue::Text>()) return "title: " + value.as<FieldValue::Text>().value;
  }
  return "untitled";
}

class RefusedThreadStartsTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // A case run after another would find the threads that one left.
    static bool ran_before = false;
    if (ran_before) GTEST_SKIP() << "each case needs a process of its own, as ctest runs it";
    ran_before = true;

    dir_ = std::filesystem::temp_directory_path() /
           ("zelvar_refused_starts_" + std::to_string(::getpid()) + "_" + case_name(GetParam()));
    std::filesystem::remove_all(dir_);
    write_index(dir_ / "one", 1);
    write_index(dir_ / "many", kSegments);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Segments of kDocsPerSegment documents, each in a store block of its own,
  // every one holding "common" up to three times in the first segment and
  // more in later ones; posting lists are read from their file at every
  // search.
  static void write_index(const std::filesystem::path& dir, size_t segments) {
    tw::IndexSpec spec;
    spec.schema_json =
        R"({"fields": [{"name": "title", "field_type": "text", "indexed": true, "stored": true}],
            "name_to_field": {"title": 0}})";
    for (size_t s = 0; s < segments; ++s) {
      tw::SegmentSpec segment;
      segment.id = std::to_string(s + 1);
      segment.terms.inline_postings = false;
      segment.store.block_docs = 1;
      for (size_t d = 0; d < kDocsPerSegment; ++d) {
        std::string words = "w" + std::to_string(d % 4);
        for (size_t r = 0; r <= d % (s + 3); ++r) words += " common";
        // The stored title names the document; the few indexed words keep
        // the term dictionary small.
        tw::DocumentSpec doc;
        doc.stored_json = tw::stored_document(
            {{0, tw::text_value("s" + std::to_string(s) + "d" + std::to_string(d) + " " + words)}});
        doc.indexed = {{0, words}};
        segment.docs.push_back(std::move(doc));
      }
      spec.segments.push_back(std::move(segment));
    }
    tw::write_index(dir, spec);
  }

  // One idle thread per index, started from the opening thread; one cached
  // block per file, so that fetches of other documents read their block.
  static IndexConfig config() {
    IndexConfig config = IndexConfig::default_config();
    config.num_threads = 1;
    config.cache_blocks = 1;
    return config;
  }

  std::string open(const char* name) const {
    auto index = Index::open(FsDirectory(dir_ / name), config());
    return index.has_value() ? describe_index(**index) : index.error().to_string();
  }

  // The document fetched by call `k` of a case: each call another document,
  // so that each reads a block (one block per document, one kept per file).
  static uint32_t doc_of_call(size_t k) { return static_cast<uint32_t>(k % (kSegments * kDocsPerSegment)); }

  std::string call(Operation op, size_t k) const {
    switch (op) {
      case Operation::kOpenOne: return open("one");
      case Operation::kOpenMany: return open("many");
      case Operation::kSearchOne: return describe_hits(merged_search(*one_, TermQuery::text(0, "common"), kLimit));
      case Operation::kSearchMany: return describe_hits(merged_search(*many_, TermQuery::text(0, "common"), kLimit));
      case Operation::kFetch: return fetch(*many_, doc_of_call(k));
      case Operation::kReload: {
        auto reloaded = many_->reload();
        return reloaded.has_value() ? "reloaded: " + describe_index(*many_) : reloaded.error().to_string();
      }
    }
    return "?";
  }

  // The answer of call `k` with threads to be had.
  std::string expected(Operation op, size_t k) const {
    switch (op) {
      case Operation::kOpenOne: return open_one_;
      case Operation::kOpenMany: return open_many_;
      case Operation::kSearchOne: return search_one_;
      case Operation::kSearchMany: return search_many_;
      case Operation::kFetch: return titles_[doc_of_call(k)];
      case Operation::kReload: return reload_;
    }
    return "?";
  }

  // Opens both indexes and takes every answer with threads to be had, on
  // this thread; the open and search of many segments leave pool threads
  // idle, unless `pool` is false.
  void prepare(bool pool) {
    std::optional<RefusedStarts> no_pool;
    if (!pool) no_pool.emplace(Refusal::kPool);
    auto one = Index::open(FsDirectory(dir_ / "one"), config());
    auto many = Index::open(FsDirectory(dir_ / "many"), config());
    ASSERT_TRUE(one.has_value()) << one.error().to_string();
    ASSERT_TRUE(many.has_value()) << many.error().to_string();
    one_ = *one;
    many_ = *many;
    open_one_ = describe_index(*one_);
    open_many_ = describe_index(*many_);
    ASSERT_EQ(open_one_, "1 segments, 100 documents");
    ASSERT_EQ(open_many_, "6 segments, 600 documents");
    search_one_ = describe_hits(merged_search(*one_, TermQuery::text(0, "common"), kLimit));
    search_many_ = describe_hits(merged_search(*many_, TermQuery::text(0, "common"), kLimit));
    ASSERT_EQ(search_one_.rfind("hits: ", 0), 0u) << search_one_;
    ASSERT_EQ(search_many_.rfind("hits: ", 0), 0u) << search_many_;
    ASSERT_NE(search_one_, search_many_);
    for (uint32_t id = 0; id < kSegments * kDocsPerSegment; ++id) {
      titles_.push_back(fetch(*many_, id));
      ASSERT_EQ(titles_.back().rfind("title: s" + std::to_string(id / kDocsPerSegment) + "d", 0), 0u)
          << titles_.back();
    }
    auto reloaded = many_->reload();
    ASSERT_TRUE(reloaded.has_value()) << reloaded.error().to_string();
    reload_ = "reloaded: " + open_many_;
  }

  // Whether `answer` is one call `k` may give while starts are refused.
  bool allowed_while_refused(Operation op, size_t k, const std::string& answer, bool idle_refused) const {
    if (answer == expected(op, k) || answer == kTaskFailed) return true;
    // An open whose own idle thread could not be started fails with the
    // system's refusal, once its segments have opened.
    return (op == Operation::kOpenOne || op == Operation::kOpenMany) && idle_refused && answer == kIdleRefused;
  }

  // A search of these small segments would otherwise run in turn on its
  // caller's partner: spread, it asks the pool for helpers, as a search of
  // large segments does.
  runtime::ScopedWorkPerHelper spread_{1};
  std::filesystem::path dir_;
  std::shared_ptr<Index> one_;
  std::shared_ptr<Index> many_;
  std::string open_one_, open_many_, search_one_, search_many_, reload_;
  std::vector<std::string> titles_;
};

TEST_P(RefusedThreadStartsTest, EveryCallEndsAndIsServedOnceStartsAreAllowed) {
  const auto& [refusal, op, callers] = GetParam();
  const std::string name = case_name(GetParam());
  prepare(/*pool=*/refusal != Refusal::kPool);
  if (HasFatalFailure()) return;

  {
    RefusedStarts refused(refusal);
    for (size_t round = 0; round < rounds_for(callers); ++round) {
      std::vector<std::string> answers(callers);
      std::vector<char> idle_refused(callers, 0);
      on_fresh_threads(
          callers,
          [&](size_t i) {
            answers[i] = call(op, round * callers + i);
            idle_refused[i] = t_idle_start_refused;
          },
          name + ", round " + std::to_string(round + 1));
      for (size_t i = 0; i < callers; ++i) {
        const size_t k = round * callers + i;
        EXPECT_TRUE(allowed_while_refused(op, k, answers[i], idle_refused[i] != 0))
            << "round " << round + 1 << ", caller " << i << ": " << answers[i] << "\nexpected "
            << expected(op, k) << "\nor " << kTaskFailed;
      }
    }
    // The case refused starts of the kind it names.
    switch (refusal) {
      case Refusal::kAll:
        EXPECT_GT(refused.refused(ThreadRole::kPartner), 0u);
        break;
      case Refusal::kEveryOther:
        EXPECT_GT(refused.refused_total(), 0u);
        break;
      case Refusal::kPartners:
        EXPECT_GT(refused.refused(ThreadRole::kPartner), 0u);
        break;
      case Refusal::kPool:
        // On one CPU a batch runs on its caller's thread alone, asking the
        // pool for nothing.
        if (runtime::available_cpus() > 1 || callers == kManyCallers) {
          EXPECT_GT(refused.refused(ThreadRole::kPool), 0u);
        }
        break;
      case Refusal::kFirst:
      case Refusal::kSecond:
      case Refusal::kThird:
        EXPECT_GE(refused.asked_total(), nth(refusal));
        EXPECT_EQ(refused.refused_total(), 1u);
        break;
    }
  }

  // Starts allowed again: every caller is served, with the right answer.
  std::vector<std::string> answers(kManyCallers);
  on_fresh_threads(kManyCallers, [&](size_t i) { answers[i] = call(op, i); }, name + ", starts allowed again");
  size_t wrong = 0;
  for (size_t i = 0; i < kManyCallers; ++i) {
    if (answers[i] != expected(op, i) && wrong++ == 0) {
      ADD_FAILURE() << "caller " << i << " with starts allowed again: " << answers[i] << "\nexpected "
                    << expected(op, i);
    }
  }
  EXPECT_EQ(wrong, 0u) << "of " << kManyCallers << " callers";
}

// A caller with a blocking thread of its own hands a single operation to
// it: an open of one segment, a search of one segment or a fetch asks the
// pool for nothing unless there are more callers than may have such a thread.
bool reaches(Refusal refusal, Operation op, size_t callers) {
  const bool single = op == Operation::kOpenOne || op == Operation::kSearchOne || op == Operation::kFetch;
  return !(refusal == Refusal::kPool && single && callers < kManyCallers);
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (Refusal refusal : {Refusal::kAll, Refusal::kEveryOther, Refusal::kPartners, Refusal::kPool, Refusal::kFirst,
                          Refusal::kSecond, Refusal::kThird}) {
    for (Operation op : {Operation::kOpenOne, Operation::kOpenMany, Operation::kSearchOne, Operation::kSearchMany,
                         Operation::kFetch, Operation::kReload}) {
      for (size_t callers : {size_t{1}, size_t{2}, kManyCallers}) {
        if (reaches(refusal, op, callers)) out.emplace_back(refusal, op, callers);
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedThreadStartsTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return case_name(info.param); });

}  // namespace
}  // namespace zelvar
