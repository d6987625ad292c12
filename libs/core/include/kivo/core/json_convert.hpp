// A record as a json::Value, for documents that travel inside other
// documents (a transfer snapshot in an event, a control document in a
// reply). The record is written and read back, so the value holds exactly
// the members, order and omissions of its written form.
#pragma once

#include <utility>

#include "kivo/core/json_codec.hpp"
#include "kivo/core/json_parse.hpp"
#include "kivo/core/json_value.hpp"

namespace kivo::json {

template <class T>
Value to_value(const T& record) {
  // The writer only produces documents the reader takes.
  Result<Value> parsed = parse(encode_document(record));
  return parsed ? std::move(*parsed) : Value();
}

}  // namespace kivo::json
