// Routines over data classes that the data model and the server share: the
// base chain of a class and its normalized field list. Pure functions of
// their arguments; they read data classes through IDataClass only.
#pragma once

#include <vector>

#include "Common.ClassFields.h"
#include "Common.Classes.h"
#include "Common.Interfaces.h"

namespace kz {

// Builds the normalized field list of `dataClass`: its base's list, its own
// fields with their lookups unfolded, then the version fields of a document
// class and the access fields of an access-monitored class where the list
// lacks them. Raises when the base chain loops or the definition has no
// name.
Ref<TClassFields> CreateNormalizedFields(const Ref<IDataClass>& dataClass);

// The classes from `dataClass` up to the root of its base chain, the class
// first. Raises when a class of the chain is its own base, directly or
// further up.
std::vector<Ref<IDataClass>> BaseClassChain(const Ref<IDataClass>& dataClass);

}  // namespace kz
