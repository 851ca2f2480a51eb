// Metadata filters given from Python as dicts in a MongoDB-like syntax ("$and", "$or",
// "$not" as keys of a condition dict; "$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in" and
// "$contains" inside a field's operator dict) parsed into the store's MetadataFilter tree.
// Every key of a condition dict, logical or field, is one condition, and the dict holds when
// all of them do.
//
// Thread safety: call with the interpreter lock held. The tree returned is a plain value that
// any number of threads may evaluate at once.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "store/metadata_filter.h"

namespace tarndb::python {

namespace nb = nanobind;

//! Parses a filter dict; the first error ends parsing and is raised (ValueError for a malformed
//! filter, TypeError for a value of the wrong Python type, RecursionError when nested too deep).
MetadataFilter parse_filter(nb::handle filter_dict);

//! The `filter` argument of a method: None gives null, a dict its parsed tree, anything else
//! raises TypeError naming the parameter.
std::shared_ptr<const MetadataFilter> parse_filter_arg(nb::handle filter, const char* name);

}  // namespace tarndb::python
