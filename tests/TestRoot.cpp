/*
 * Gives a test its own device root and registry store on disk, and reads and writes whole files in
 * binary so that bytes come through unchanged.
 */
#include "TestRoot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "peer/PeerHooks.h"
#include "platform/DeviceRoot.h"
#include "platform/Registry.h"

namespace testing_support {

TestRoot::TestRoot() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "brindle-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a modifiable string.
  char* made = ::mkdtemp(tmpl.data());
  m_path = made ? std::string(made) : tmpl;
  platform::SetDeviceRoot(m_path);
  platform::Registry::Instance().Open(platform::DevicePath("\\Registry.reg"));
  InstallPeerHooks();  // as the program does at start-up
}

TestRoot::~TestRoot() {
  // With ec a failed removal is reported, not thrown; an exception leaving a destructor would end
  // the program.
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

} // namespace testing_support
