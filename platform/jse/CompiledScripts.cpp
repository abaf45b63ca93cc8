#include "platform/jse/CompiledScripts.h"

#include <utility>

namespace jse {
namespace {

// A thread keeps the units of a few scripts: a server runs a handful again and again,
// while texts made up per call (evaluations) should not pin memory.
constexpr size_t kMaxUnits = 32;
constexpr size_t kMaxCost = size_t(16) << 20;  // characters of source text

}  // namespace

AssemblyRecording::AssemblyRecording(AssemblyHooks inner, StampSource stamp)
    : inner_(std::move(inner)), stamp_(std::move(stamp)) {}

AssemblyHooks AssemblyRecording::Hooks() {
  AssemblyHooks hooks;
  hooks.find = [this](const std::wstring& name, bool link, std::wstring& path) {
    const bool found = inner_.find && inner_.find(name, link, path);
    if (link) {
      usable = false;  // loading a library acts on the link: never skipped
    } else {
      steps.push_back({false, name, found ? path : std::wstring(), found, {}});
    }
    return found;
  };
  hooks.load = [this](const std::wstring& path, std::vector<std::wstring>& lines) {
    // Stamped before reading: a file changed while it is read is compiled again next time.
    AssemblyStep step{true, std::wstring(), path, true, {}};
    if (!stamp_ || !stamp_(path, step.stamp)) usable = false;
    steps.push_back(std::move(step));
    return inner_.load && inner_.load(path, lines);
  };
  hooks.link = inner_.link;
  return hooks;
}

const CompiledUnit* CompiledScripts::Find(const std::wstring& text, const std::wstring& name, const std::string& key,
                                          const std::set<std::wstring>& included, const AssemblyHooks& hooks,
                                          const StampSource& stamp) {
  for (auto it = units_.begin(); it != units_.end(); ++it) {
    CompiledUnit& unit = **it;
    if (unit.key != key || unit.name != name || unit.text != text || unit.includedBefore != included) continue;
    for (const AssemblyStep& step : unit.steps) {
      if (step.load) {
        Stamp now{};
        if (!stamp || !stamp(step.path, now) || now != step.stamp) return nullptr;
      } else {
        std::wstring path;
        const bool found = hooks.find && hooks.find(step.name, false, path);
        if (found != step.found || (found && path != step.path)) return nullptr;
      }
    }
    units_.splice(units_.begin(), units_, it);
    return &unit;
  }
  return nullptr;
}

void CompiledScripts::Keep(std::unique_ptr<CompiledUnit> unit) {
  if (!unit || unit->cost > kMaxCost) return;
  // A newer form of the same text replaces the old one.
  for (auto it = units_.begin(); it != units_.end(); ++it) {
    if ((*it)->key == unit->key && (*it)->name == unit->name && (*it)->text == unit->text &&
        (*it)->includedBefore == unit->includedBefore) {
      cost_ -= (*it)->cost;
      units_.erase(it);
      break;
    }
  }
  cost_ += unit->cost;
  units_.push_front(std::move(unit));
  while (units_.size() > kMaxUnits || cost_ > kMaxCost) {
    cost_ -= units_.back()->cost;
    units_.pop_back();
  }
}

}  // namespace jse
