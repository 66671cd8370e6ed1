#pragma once
// The web interface's files, built into the program (remote/web): the only files the server sends.
#include <cstddef>
#include <string_view>
#include <vector>

struct CWebAsset {
  std::string_view path;  // "/index.html", "/app.js", ...
  const char* data;
  size_t size;
};

const std::vector<CWebAsset>& WebAssets();
