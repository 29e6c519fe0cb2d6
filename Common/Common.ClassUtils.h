// Routines over data classes that the data model and the server share: the
// base chain of a class and its normalized field list. Pure functions of
// their arguments; they read data classes through IDataClass only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// The companion tables beside a class's table: versions, files, read marks.
enum class TCompanionTable : uint8_t { ctVersion, ctFile, ctAccess };

// The one naming rule of the companion tables: the name of the root table
// followed by "$V", "$F" or "$A". Every layer (schema reading, creation and
// verification, queries, documents) names them through this, so a class
// below a root R always finds R$V, R$F and R$A.
std::string CompanionTableName(std::string_view rootTable, TCompanionTable kind);
// The same after the root class of `dataClass` (the class itself when it
// has no base).
std::string CompanionTableName(const Ref<IDataClass>& dataClass, TCompanionTable kind);

}  // namespace kz
