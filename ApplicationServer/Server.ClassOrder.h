// The order in which data classes are created, loaded and exported: every
// class after the classes it depends on (its base class and the classes the
// rows of SYS$DEPENDENCY name for it).
//
// Threads: both functions keep no state; each call builds and frees its own
// sort and reads the registry through its thread-safe interface.
#pragma once

#include <string>
#include <vector>

#include "Common.Data.h"
#include "Common.Interfaces.h"

namespace kz {

// The names `dataClass` depends on, without repetitions (compared with
// letter case), in the order found: its base class first, then the
// REF_CLASS_NAME of each dependency row whose CLASS_NAME is the class's
// name ignoring case. An empty REF_CLASS_NAME is kept like any other name.
std::vector<std::string> GetClassDeps(const Ref<IDataClass>& dataClass, const Ref<IData>& dependencyRows);

// Appends the registry's classes that `list` does not hold yet, each after
// the classes it depends on; independent classes come first in registry
// order. Self-references are ignored; a name that is no registered class is
// reported on standard output and ignored. A cycle raises kz::Exception
// "Cycle (circular dependency) detected, cannot sort further!" and leaves
// `list` as it was.
void SortClasses(const Ref<IDataClasses>& classes, const Ref<IData>& dependencyRows,
                 std::vector<Ref<IDataClass>>& list);

}  // namespace kz
