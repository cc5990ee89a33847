#pragma once

// Helpers shared by the record adapters: fields are written as (index byte, tagged value)
// pairs behind a count byte, and read back into a table keyed by index.

#include "vellum/byte_reader.h"
#include "vellum/byte_writer.h"
#include "vellum/errors.h"

#include <QDateTime>
#include <QString>

#include <map>

namespace tarvex::recordfields {

using Fields = std::map<int, vellum::Value>;

// Reads the count byte and that many fields; a repeated index keeps the last value and an
// index the record does not know is simply carried along (and ignored by the caller).
Fields read(vellum::ByteReader &reader);

// Field accessors: a missing field reads as null; a required field that is null or of another
// kind throws FormatError (the record's type error).
QString requiredText(const Fields &fields, int index, const char *record, const char *name);
QByteArray requiredUtf8(const Fields &fields, int index, const char *record, const char *name);
int64_t requiredInteger(const Fields &fields, int index, const char *record, const char *name);
QDateTime requiredDateTime(const Fields &fields, int index, const char *record, const char *name);
std::optional<QString> optionalText(const Fields &fields, int index, const char *record,
                                    const char *name);

void writeField(vellum::ByteWriter &writer, int index, const vellum::Value &value);

} // namespace tarvex::recordfields
