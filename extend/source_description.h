// Where each identifier would come from right now, as the promise form's describeSources()
// gives it: the adapter and UUID choices the identifier methods make, from the same platform
// functions, written as JSON without any value from which an identifier could be computed.
#pragma once

#include <string>

#include "hardware_values.h"

// Returns the JSON of the description: {"adapter": null or {"interface", "address", "bus",
// "parent", "hardware"}, "uuid": {"source", "passedOver": [{"source", "reason"}]}}, every field
// a platform cannot tell null, all of it ASCII. A run of 12 or more hex digits in a name (a
// link named after its address, such as "enx001122334455") shows as "<address>".
std::string describeChoices(const AdapterChoice* adapter, const ProductUuidQuery& uuid);

// Makes both choices afresh, writing no line, and returns describeChoices of them; "" when a
// native failure stops it. Never throws.
std::string describeSources() noexcept;
