// The device identifiers, apart from the host: salt line, hardware values and composition.
//
// The add-on's methods, their promise form and the command-line program all run a call through
// runIdentifierCall, so that they give the same identifiers and the same diagnostic lines (or, for
// a quiet call, none at all). An
// identifier is empty or 32 lowercase hex digits: the MD5 of a hardware value followed by the
// salt.
#pragma once

#include <string>
#include <string_view>

#include "standard_output.h"

enum class IdentifierMethod { adapterAddress, productUuid };

// Returns the MD5 of `value` followed by `salt` as 32 hex digits, or "" when `value` is empty.
std::string composeIdentifier(std::string_view value, std::string_view salt);

// Returns the adapter-address identifier for `salt`, writing the address line when there is one.
std::string computeAdapterIdentifier(std::string_view salt);

// Returns the product-UUID identifier for `salt`, writing the query's lines: its marker, its
// result code and the UUID ("11111" when the query fails).
std::string computeUuidIdentifier(std::string_view salt);

// Runs one call of `method`: the salt line when `salt` is given (even when empty), then the
// method's own lines, all of them dropped unwritten when `diagnostics` says so; returns its
// identifier, the same either way, or "" when a native failure stops it. Never throws.
std::string runIdentifierCall(IdentifierMethod method, const std::string* salt,
                              Diagnostics diagnostics = Diagnostics::written) noexcept;
