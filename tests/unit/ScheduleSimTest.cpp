// The scheduler's decisions, explored: the real Schedule and Budget driven
// by a simulated run whose workers, committer, files, clock and interrupts
// are fakes, in an order of events drawn from a seed; the batch's thread
// shows the outcomes at moments of its own, as the real one does by its own
// clock, and wakes the others when it has shown any; a change wakes every
// worker, and the committer only at its deadline or when the schedule has
// a job for it (or for no reason, now and then). After every event the
// budget must hold; at the end the run must be over, every file started
// shown once and in order, and each file left as a run on one worker would
// leave it. A failing seed is printed, and TESSALOC_SIM_SEED replays it
// alone.
#include "cli/Schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/Budget.h"

namespace {

using Tessaloc::Micros;
using Tessaloc::Schedule;
using Cause = Kelve::Cause;

// What one file does when it runs.
struct Script {
  bool needsName = false;  // takes the directory's shared temporary name
  bool hungry = false;     // short of memory while another file is in hand
  bool handles = false;    // short of descriptors while files wait for a commit
  bool disk = false;       // short of space while files wait for a commit
  bool never = false;      // short of memory even alone
  bool large = false;
  Cause fails = Cause::None;  // fails so, as it would alone
  int steps = 1;              // how long its run takes
  bool twins = false;         // may not be in hand with the file after it
};

// What a run on one worker gives each file.
Cause Serial(const Script& script) {
  if (script.never) return Cause::NotEnoughMemory;
  return script.fails;
}

struct Config {
  std::size_t files = 0;
  std::size_t workers = 1;
  bool committer = true;
  std::size_t most = 4;
  std::size_t least = 2;
  std::uint64_t handles = platform::kUnlimited;
  // The transaction of old, which waited in hand for the shared name.
  bool waitInHandForName = false;
};

std::string Describe(std::uint64_t seed, const Config& config) {
  std::ostringstream text;
  text << "seed " << seed << ": " << config.files << " files, " << config.workers << " workers, "
       << (config.committer ? "a committer" : "no committer") << ", groups " << config.least << ".." << config.most
       << ", handles "
       << (config.handles == platform::kUnlimited ? std::string("unlimited") : std::to_string(config.handles));
  return text.str();
}

class Simulation {
 public:
  Simulation(std::uint64_t seed, const Config& config)
      : random_(seed),
        config_(config),
        budget_(
            platform::ProcessRoom{config.handles == platform::kUnlimited ? platform::kUnlimited : config.handles + 8,
                                  platform::kUnlimited},
            4) {
    for (std::size_t i = 0; i < config.files; ++i) {
      Script script;
      script.needsName = Chance(4);
      script.hungry = Chance(6);
      script.handles = Chance(8);
      script.disk = Chance(10);
      script.never = Chance(25);
      script.large = Chance(15);
      script.twins = Chance(10);
      if (Chance(6)) script.fails = Chance(2) ? Cause::Damaged : Cause::InvalidPassword;
      script.steps = 1 + static_cast<int>(random_() % 4);
      scripts_.push_back(script);
    }
    if (Chance(3)) interruptAt_ = random_() % (40 * config.files + 1);
    if (Chance(8)) closeAtLine_ = random_() % (config.files + 1);
    kelved_.assign(config.files, false);
    started_.assign(config.files, false);
    Schedule::Setup setup;
    setup.first = 0;
    setup.end = config.files;
    setup.workers = config.workers;
    setup.committer = config.committer;
    setup.mostInGroup = config.most;
    setup.leastInGroup = config.least;
    setup.linger = 7;
    schedule_.emplace(
        setup, budget_,
        [this](std::size_t candidate, std::span<const std::size_t> held) {
          return std::any_of(held.begin(), held.end(), [&](std::size_t other) {
            const std::size_t low = std::min(candidate, other);
            return other != candidate && std::max(candidate, other) == low + 1 && scripts_[low].twins;
          });
        },
        [this](std::size_t file) { return scripts_[file].large; });
    actors_.resize(config.workers + (config.committer ? 1 : 0));
    for (std::size_t i = 0; i < actors_.size(); ++i) actors_[i].committer = config.committer && i == config.workers;
  }

  // Runs until the run is over; an empty string, or what went wrong.
  std::string Run() {
    for (std::uint64_t event = 0; event < 200000; ++event) {
      if (interruptAt_ && event == *interruptAt_) {
        schedule_->Stop(Cause::Interrupted);
        interrupted_ = true;
        WakeAll();
      }
      // The batch's thread shows what is in at moments of its own.
      std::string fault = Chance(3) ? Show() : std::string();
      if (!fault.empty()) return fault;
      if (Over()) {
        fault = Show();
        return fault.empty() ? Final() : fault;
      }
      fault = Step();
      if (!fault.empty()) return fault;
      fault = Invariants();
      if (!fault.empty()) return fault;
    }
    return "the run did not end within 200000 events";
  }

 private:
  enum class Doing { Ask, Sleep, Job, Gone };
  struct Actor {
    bool committer = false;
    Doing doing = Doing::Ask;
    Micros until = Tessaloc::kNever;
    Schedule::Job job;
    int left = 0;
    std::vector<std::size_t> group;
    bool named = false;  // its file took the shared name
    std::size_t othersAtStart = 0;
    std::uint64_t waitingAtStart = 0;
  };

  bool Chance(unsigned in) { return random_() % in == 0; }

  bool Over() const {
    return std::all_of(actors_.begin(), actors_.end(), [](const Actor& a) { return a.doing == Doing::Gone; });
  }

  // One event: an actor asks for a job, a job takes a step, or the clock
  // moves on to the first deadline.
  std::string Step() {
    std::vector<std::size_t> can;
    for (std::size_t i = 0; i < actors_.size(); ++i) {
      const Actor& actor = actors_[i];
      if (actor.doing == Doing::Ask) can.push_back(i);
      if (actor.doing == Doing::Job && !Blocked(actor)) can.push_back(i);
    }
    if (can.empty()) {
      // The batch's thread looks in by its own clock, whatever the others do.
      if (schedule_->HasToShow() && !schedule_->AllShown()) return Show();
      Micros first = Tessaloc::kNever;
      for (const Actor& actor : actors_)
        if (actor.doing == Doing::Sleep) first = std::min(first, actor.until);
      if (first == Tessaloc::kNever) return "no thread can go on, and the run is not over: a hang";
      now_ = std::max(now_, first);
      WakeAll();
      return {};
    }
    if (Chance(20)) ++now_;
    Actor& actor = actors_[can[random_() % can.size()]];
    if (actor.doing == Doing::Ask) return Ask(actor);
    if (--actor.left > 0) return {};
    return Complete(actor);
  }

  // In the old transaction's way, a file that needs the shared name while
  // another holds it waits in hand.
  bool Blocked(const Actor& actor) const {
    if (!config_.waitInHandForName || actor.job.kind != Schedule::Job::Kind::Run || actor.named) return false;
    return scripts_[actor.job.file].needsName && nameHolder_.has_value();
  }

  std::string Ask(Actor& actor) {
    const Schedule::Job job =
        schedule_->Next(actor.committer ? Schedule::Actor::Committer : Schedule::Actor::Worker, now_);
    actor.job = job;
    switch (job.kind) {
      case Schedule::Job::Kind::Exit:
        actor.doing = Doing::Gone;
        return {};
      case Schedule::Job::Kind::Wait:
        actor.doing = Doing::Sleep;
        actor.until = job.until;
        return {};
      case Schedule::Job::Kind::Run: {
        if (actor.committer) return "the committer was given a file";
        if (job.file >= config_.files) return "a file out of range started";
        if (started_[job.file] && retried_.count(job.file) == 0) return "a file started twice";
        started_[job.file] = true;
        ++inHand_;
        actor.named = false;
        actor.othersAtStart = inHand_ - 1;
        actor.waitingAtStart = schedule_->Waiting();
        if (schedule_->IsAlone(job.file) && inHand_ != 1) return "a file alone has another beside it";
        break;
      }
      case Schedule::Job::Kind::Commit:
        if (!actor.committer && config_.committer) return "a worker was given a commit beside the committer";
        if (++committing_ > 1) return "two commits at once";
        schedule_->FilesOf(job.group, actor.group);
        if (actor.group.empty()) return "an empty group was committed";
        if (!std::is_sorted(actor.group.begin(), actor.group.end())) return "a group out of file order";
        break;
      case Schedule::Job::Kind::LetGo:
        if (job.count == 0) return "nothing to let go";
        break;
    }
    actor.doing = Doing::Job;
    actor.left = job.kind == Schedule::Job::Kind::Run ? scripts_[job.file].steps : 1 + static_cast<int>(random_() % 3);
    return {};
  }

  std::string Complete(Actor& actor) {
    const Schedule::Job job = actor.job;
    actor.doing = Doing::Ask;
    if (job.kind == Schedule::Job::Kind::LetGo) {
      schedule_->LetGone(job.count);
    } else if (job.kind == Schedule::Job::Kind::Commit) {
      --committing_;
      std::vector<Cause> causes(actor.group.size(), Cause::None);
      for (std::size_t k = 0; k < actor.group.size(); ++k) {
        const std::size_t file = actor.group[k];
        kelved_[file] = true;
        if (nameHolder_ == file) {
          nameHolder_.reset();
          budget_.GiveSharedName("d/");
        }
      }
      schedule_->Committed(actor.group, causes, actor.group.size(), false);
    } else {
      RunOut(actor);
    }
    WakeAll();
    return {};
  }

  // What the file's run came to, as its script says.
  void RunOut(Actor& actor) {
    const std::size_t file = actor.job.file;
    const Script& script = scripts_[file];
    --inHand_;
    const bool alone = actor.othersAtStart == 0 && schedule_->IsAlone(file);
    Kelve::Outcome outcome{false, Cause::None, false};
    Schedule::Ran ran = Schedule::Ran::Short;
    auto giveName = [&] {
      if (nameHolder_ == file) {
        nameHolder_.reset();
        budget_.GiveSharedName("d/");
      }
    };
    if (script.needsName && nameHolder_ != file) {
      if (budget_.TakeSharedName("d/"))
        nameHolder_ = file;
      else
        outcome.cause = Cause::NameInUse;
    }
    if (outcome.cause != Cause::None) {
    } else if (script.never || (script.hungry && !alone && (actor.othersAtStart > 0 || inHand_ > 0))) {
      outcome.cause = Cause::NotEnoughMemory;
    } else if (script.handles && !alone && (actor.waitingAtStart > 0 || schedule_->Waiting() > 0)) {
      outcome.cause = Cause::FileAccess;
    } else if (script.disk && !alone && schedule_->Waiting() > 0) {
      outcome.cause = Cause::CreateFile;
    } else if (schedule_->Stopped() && interrupted_) {
      outcome.cause = Cause::Interrupted;
      ran = Schedule::Ran::Done;
    } else if (script.fails != Cause::None) {
      outcome.cause = script.fails;
      ran = Schedule::Ran::Done;
    } else {
      ran = Schedule::Ran::Ready;
      outcome = Kelve::Outcome{true, Cause::None, false};
      outcome.ready = true;
    }
    if (ran != Schedule::Ran::Ready) giveName();
    if (ran == Schedule::Ran::Short) retried_.insert(file);
    schedule_->Finished(file, ran, outcome, script.large, now_);
  }

  // A change: every worker asleep wakes; the committer only when its
  // deadline has come, the schedule has a job for it, or by chance, as a
  // thread may wake for no reason.
  void WakeAll() {
    for (Actor& actor : actors_) {
      if (actor.doing != Doing::Sleep) continue;
      if (!actor.committer || actor.until <= now_ || schedule_->WakesCommitter(now_) || Chance(50))
        actor.doing = Doing::Ask;
    }
  }

  // The batch's thread: shows what is in, in file order, and wakes the
  // others once it has shown any.
  std::string Show() {
    std::size_t file = 0;
    Kelve::Outcome outcome;
    bool shown = false;
    while (schedule_->NextToShow(file, outcome)) {
      shown = true;
      if (file != shown_.size()) return "file " + std::to_string(file) + " shown out of order";
      if (!started_[file]) return "file " + std::to_string(file) + " shown but never started";
      shown_.push_back(outcome);
      if (closeAtLine_ && shown_.size() == *closeAtLine_) {
        schedule_->Stop(Cause::Interrupted);
        WakeAll();
      }
    }
    if (shown) WakeAll();
    return {};
  }

  std::string Invariants() {
    if (schedule_->InHand() != inHand_) return "the schedule's count of files in hand is wrong";
    if (inHand_ > config_.workers) return "more files in hand than workers";
    std::size_t large = 0;
    for (const Actor& actor : actors_)
      if (actor.doing == Doing::Job && actor.job.kind == Schedule::Job::Kind::Run && scripts_[actor.job.file].large)
        ++large;
    if (schedule_->OnLanesInHand() != large) return "the schedule's count of files on the lanes is wrong";
    if (!budget_.HandlesFit(inHand_, schedule_->Waiting()))
      return "the descriptors of the files held exceed the budget";
    if (schedule_->Waiting() > 2 * config_.most + config_.workers) return "more files wait than two groups hold";
    return {};
  }

  std::string Final() {
    if (!schedule_->AllShown()) return "the threads are gone, but not every file was shown";
    const bool stopped = schedule_->Stopped();
    if (!stopped && shown_.size() != config_.files) return "a file was never shown";
    for (std::size_t file = 0; file < config_.files; ++file) {
      const Cause serial = Serial(scripts_[file]);
      if (file >= shown_.size()) {
        if (started_[file]) return "file " + std::to_string(file) + " started but never shown";
        if (kelved_[file]) return "file " + std::to_string(file) + " changed but never shown";
        continue;
      }
      const Kelve::Outcome& got = shown_[file];
      const std::string name = "file " + std::to_string(file);
      if (got.success != kelved_[file]) return name + ": its line and its bytes disagree";
      if (got.success && serial != Cause::None) return name + " is done, where a serial run fails it";
      if (got.success) continue;
      if (got.cause == serial) continue;
      if (stopped && got.cause == Cause::Interrupted) continue;
      return name + " failed with " + std::string(Kelve::MessageOf(got.cause)) + ", a serial run with " +
             (serial == Cause::None ? std::string("OK") : std::string(Kelve::MessageOf(serial)));
    }
    return {};
  }

  std::mt19937_64 random_;
  Config config_;
  Kelve::Budget budget_;
  std::vector<Script> scripts_;
  std::optional<Schedule> schedule_;
  std::vector<Actor> actors_;
  std::optional<std::uint64_t> interruptAt_;
  std::optional<std::size_t> closeAtLine_;
  bool interrupted_ = false;
  Micros now_ = 0;
  std::uint64_t inHand_ = 0;
  int committing_ = 0;
  std::optional<std::size_t> nameHolder_;
  std::vector<bool> kelved_;
  std::vector<bool> started_;
  std::set<std::size_t> retried_;
  std::vector<Kelve::Outcome> shown_;
};

Config ConfigOf(std::uint64_t seed) {
  std::mt19937_64 random(seed * 7919 + 1);
  Config config;
  config.files = 1 + random() % 24;
  config.workers = 1 + random() % 5;
  config.committer = random() % 3 != 0;
  config.most = 1 + random() % 6;
  config.least = 1 + random() % config.most;
  if (random() % 3 == 0) config.handles = random() % 24;
  return config;
}

std::string RunSeed(std::uint64_t seed, bool waitInHand = false) {
  Config config = ConfigOf(seed);
  config.waitInHandForName = waitInHand;
  const std::string fault = Simulation(seed, config).Run();
  return fault.empty() ? fault : Describe(seed, config) + ": " + fault;
}

// The number of seeds: enough that every rule's case comes up many times
// (the hang of the old transaction is found within the first hundred), few
// enough that the test takes about a second.
constexpr std::uint64_t kSeeds = 20000;

TEST(ScheduleSimulation, EveryRunEndsWithALineForEveryFileAndTheBytesOfASerialRun) {
  if (const char* one = std::getenv("TESSALOC_SIM_SEED")) {
    const std::uint64_t seed = std::strtoull(one, nullptr, 10);
    EXPECT_EQ(RunSeed(seed), "");
    return;
  }
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    const std::string fault = RunSeed(seed);
    ASSERT_EQ(fault, "") << "replay with TESSALOC_SIM_SEED=" << seed;
  }
}

// The simulation finds the deadlock of a file that waits in hand for the
// directory's shared temporary name while its holder waits for the group.
TEST(ScheduleSimulation, FindsTheHangOfAFileThatWaitsInHandForTheSharedName) {
  std::uint64_t found = 0;
  for (std::uint64_t seed = 1; seed <= kSeeds && found == 0; ++seed)
    if (RunSeed(seed, true).find("a hang") != std::string::npos) found = seed;
  EXPECT_NE(found, 0u);
}

}  // namespace
