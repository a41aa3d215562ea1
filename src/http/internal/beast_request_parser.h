// BeastRequestParser: Boost.Beast's HTTP/1.x request parser filling a Request directly. Internal
// to the web layer: included only by request_parser.cpp, because it brings in the Beast headers.
//
// One parser reads one request; it is not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/optional/optional.hpp>

#include "http/http_message.h"
#include "http/request_parser.h"

namespace trevolo {

// Parses one request straight into a Request. Beast's own message container refuses a single
// field longer than 64 KiB by throwing; this one takes any field within the header limit.
class BeastRequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  BeastRequestParser() {
    header_limit(static_cast<uint32_t>(kRequestHeaderLimit));
    body_limit(kRequestBodyLimit);
  }

  Request request;
  unsigned version = 11;

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int v,
                       error_code&) override {
    request.method.assign(method.data(), method.size());
    request.target.assign(target.data(), target.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override {
    request.headers.emplace_back(std::string(name.data(), name.size()),
                                 std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length && *length <= kRequestBodyLimit) request.body.reserve(static_cast<size_t>(*length));
  }
  std::size_t on_body_impl(string_view body, error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

}  // namespace trevolo
