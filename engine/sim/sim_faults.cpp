// Injected faults: the nth call of an operation on a property fails with a
// chosen status; a sticky fault keeps failing every call after it.
#include "sim_engine.h"

namespace sim::detail
{

namespace
{

std::string CounterKey(const std::string& call, const std::string& property)
{
    // The newline keeps pairs apart that would otherwise join to the same text: "ab" with "c" and
    // "a" with "bc".
    std::string key = call;
    key += '\n';
    key += property;
    return key;
}

} // namespace

void FaultTable::SetLoaded(std::vector<SimFault> faults)
{
    // Added faults, the counts and a sticky fault already in force all stay as they are.
    loaded_ = std::move(faults);
}

void FaultTable::Add(const SimFault& fault)
{
    added_.push_back(fault);
}

void FaultTable::Clear()
{
    loaded_.clear();
    added_.clear();
    // The counts stay, so a fault added after three matching calls with nth 2 can't hit until
    // ResetCounters.
    vanished_ = false;
}

void FaultTable::ResetCounters()
{
    counters_.clear();
    total_ = 0;
    // The faults themselves stay, so a sticky one takes hold again once its count is reached anew.
    vanished_ = false;
}

bool FaultTable::Hit(const char* call, const char* property, XnStatus& status, bool& raise)
{
    const std::string name = property != nullptr ? property : "";
    // Counted before any fault is looked at, so failed calls count too; counts start at 1, and an
    // nth of 0 matches no first call.
    const uint64_t nthOfCall = ++counters_[CounterKey(call, name)];
    const uint64_t nthOfAll = ++total_;
    if (vanished_)
    {
        status = vanishedStatus_;
        raise = vanishedRaise_;
        return true;
    }
    // The first match wins, loaded faults before added ones; status and raise are left untouched
    // when none hits.
    for (const std::vector<SimFault>* list : {&loaded_, &added_})
        for (const SimFault& fault : *list)
        {
            const bool hits = fault.call == "*"
                                  ? nthOfAll == fault.nth
                                  : fault.call == call && fault.property == name && nthOfCall == fault.nth;
            if (!hits)
                continue;
            if (fault.sticky)
            {
                vanished_ = true;
                vanishedStatus_ = fault.status;
                vanishedRaise_ = fault.raise;
            }
            status = fault.status;
            raise = fault.raise;
            return true;
        }
    return false;
}

uint64_t FaultTable::Count(const char* call, const char* property) const
{
    const auto counter = counters_.find(CounterKey(call, property != nullptr ? property : ""));
    return counter != counters_.end() ? counter->second : 0;
}

std::vector<SimFault> FaultTable::All() const
{
    std::vector<SimFault> all = loaded_;
    all.insert(all.end(), added_.begin(), added_.end());
    return all;
}

} // namespace sim::detail
