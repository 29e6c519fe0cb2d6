// The expected main table of a data class: its columns, primary key,
// base-class and lookup foreign keys, unique keys and indices, built from the
// class's own definition. TSchema::SchemaFromDataClass is the entry point;
// the helpers are public for the storage service, which names the companion
// tables of a class the same way.
//
// Every identifier put into a table here passes TClassField::IsPlainIdentifier
// or the build raises a plain Exception naming it, so no name built from class
// and field names reaches DDL unchecked.
//
// Pure functions of their arguments; they read data classes only.
#pragma once

#include <string>
#include <string_view>

#include "Common.Schema.h"

namespace kz {

class TClassField;

// The class name with every "SYS$" removed, then every "$" made "_" (exact,
// case-sensitive): "SYS$GRANTEE" gives "GRANTEE". Constraint names of the
// class form are built on it.
std::string SchemaConstraintStem(std::string_view className);

// The table that holds the key column of a lookup field: the lookup class
// when the key is exactly "ID", else the source of that key field in the
// lookup class's own fields. Raises EAssertionFailed when the lookup class is
// not resolved, a plain Exception when it lacks the key field.
std::string CalcLookupKeyFieldSource(const TClassField& field);

// The first class along dataClass, its base, that base's base ... whose own
// fields hold `fieldName` (ignoring case); empty when none does.
Ref<IDataClass> GetFieldDataClass(const Ref<IDataClass>& dataClass, std::string_view fieldName);

// True for a lookup held by reference whose class depends on the lookup's
// class and key field (both compared exactly) by a master-detail dependency.
bool IsDetailsMasterField(IDataClass& dataClass, const TClassField& field);

// The class form and the named form of TSchema::SchemaFromDataClass.
void BuildSchemaTable(IDataClass& dataClass, TSchemaTable& table, TSchemaKinds kinds);
void BuildSchemaTable(IDataClass& dataClass, TSchemaTable& table, const TArrayString& fieldNames,
                      const TArrayString& indexNames);

}  // namespace kz
