// The text form of times in the database: "2006-01-02 15:04:05.999999999+00:00" in UTC, the
// fraction only when it is not zero and without trailing zeros. UTC texts of this form sort in
// time order, which the connection history relies on when it orders by created_at.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace store {

// The time converted to UTC and written in the database's form.
std::string FormatDatetime(const base::Time& t);

// Reads the database's form and the column default "0001-01-01 00:00:00": a blank or "T"
// between date and time, an optional fraction of up to nine digits, then "Z", an offset
// "+hh:mm" / "-hh:mm", or nothing (UTC). The result is in UTC.
base::Result<base::Time> ParseDatetime(std::string_view text);

}  // namespace store
