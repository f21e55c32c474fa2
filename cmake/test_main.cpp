// main() of every test program: sets the test environment (a private settings
// root and any variables the test declared), then runs GoogleTest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  // FP_TEST_ENVIRONMENT is "NAME=value|NAME=value", fixed when the test is declared.
  const std::string environment = FP_TEST_ENVIRONMENT;
  std::size_t start = 0;
  while (start < environment.size()) {
    std::size_t end = environment.find('|', start);
    if (end == std::string::npos) end = environment.size();
    const std::string entry = environment.substr(start, end - start);
    const std::size_t equals = entry.find('=');
    if (equals != std::string::npos && equals > 0)
      setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    start = end + 1;
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
