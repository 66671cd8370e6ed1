#pragma once
// A fresh device root in a temporary folder for one test, removed afterwards. The registry store
// is reopened inside it, so no test sees another's settings.
#include <string>

namespace testing_support {

class TestRoot {
 public:
  TestRoot();
  ~TestRoot();
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  const std::string& Path() const { return m_path; }
  // A native path under the root ("Data/x" → "<root>/Data/x").
  std::string File(const std::string& relative) const { return m_path + "/" + relative; }

 private:
  std::string m_path;
};

// Writes bytes to a file, creating its folder.
void WriteBytes(const std::string& path, const std::string& bytes);
std::string ReadBytes(const std::string& path);

} // namespace testing_support
