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

//! The filter language, as the docstrings of the methods that take a filter describe it (a
//! string literal, so that it joins theirs).
#define TARN_FILTER_DOC                                                                          \
  "Filter language: a dict in which every key is one condition, and all of them must hold.\n"   \
  "    {\"kind\": \"shoe\"}                    equality; the same as {\"kind\": {\"$eq\": \"shoe\"}}\n" \
  "    {\"kind\": {\"$ne\": \"shoe\"}}           not equal (a record without the field never\n"  \
  "                                        matches)\n"                                           \
  "    {\"year\": {\"$gt\": 2020}}             greater than; also $gte, $lt, $lte (numbers)\n"  \
  "    {\"year\": {\"$gte\": 2000, \"$lt\": 2010}}  several operators on one field: all hold\n" \
  "    {\"kind\": {\"$in\": [\"shoe\", \"boot\"]}}  equal to one of the values of the list\n"   \
  "    {\"name\": {\"$contains\": \"sun\"}}      a str field holding \"sun\" as a substring, or a\n" \
  "                                        list field holding the element \"sun\"\n"            \
  "    {\"$and\": [{...}, {...}]}            every filter of the list holds\n"                  \
  "    {\"$or\": [{...}, {...}]}             at least one filter of the list holds\n"          \
  "    {\"$not\": {...}}                     the filter does not hold\n"                        \
  "Logical keys combine with field keys like any other key: {\"user\": \"al\", \"$or\": [...]}\n" \
  "needs both. Fields are top-level metadata keys (a dotted name is one key). Equality and $in\n" \
  "compare by kind: the integer 1, the float 1.0 and True are three different values ($gt and\n" \
  "the other comparisons read ints and floats alike as numbers, and never match a str or a\n"   \
  "bool). A field whose value has a type the operator does not take does not match. Equality\n" \
  "with a list compares whole lists ({\"tags\": [\"a\", \"b\"]}); a dict value is always read as\n" \
  "operators, so equality with a nested object cannot be written.\n"

//! Parses a filter dict; the first error ends parsing and is raised (ValueError for a malformed
//! filter, TypeError for a value of the wrong Python type, RecursionError when nested too deep).
MetadataFilter parse_filter(nb::handle filter_dict);

//! The `filter` argument of a method: None gives null, a dict its parsed tree, anything else
//! raises TypeError naming the parameter.
std::shared_ptr<const MetadataFilter> parse_filter_arg(nb::handle filter, const char* name);

}  // namespace tarndb::python
