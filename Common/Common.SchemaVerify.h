// Verification of a data class's tables against those a storage holds, and
// the difference that turns the findings into change tables. TSchema::Verify
// and TSchema::Difference are the entry points.
//
// Names compare ignoring case; flags and rules exactly. A column whose type
// differs becomes a change in TablesAlter only, never a drop, so stored values
// are never lost by a difference.
#pragma once

#include "Common.Schema.h"

namespace kz {

// Reads the schema first when its Tables are empty; an empty reference when
// the schema is not supported. Raises a plain Exception for an expected
// column of type dtSpec, dtFMTBcd or dtObject that the table holds.
Ref<ISchemaVerifies> VerifySchema(TSchema& schema);

// Adds to the schema's change lists what the findings that `kinds` selects
// call for. Raises before adding anything when a selected finding of a
// column, index or constraint carries no object (one read back from text).
void ApplySchemaDifference(TSchema& schema, ISchemaVerifies& verifies, TSchemaKinds kinds);

}  // namespace kz
