// Joins the multithreaded apartment, registers the stand-in server and runs the tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "opcda/access/com/apartment.h"
#include "stand_in.h"

// Turns a failed apartment or registration into exit code 1 and otherwise returns the test run's
// own result; Unregister follows a failed Register too, because registration can stop halfway and
// leave parts behind.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  opcda::access::com::Apartment apartment;
  if (auto err = apartment.status()) {
    std::fprintf(stderr, "%s\n", err->Text().c_str());
    return 1;
  }
  std::string why;
  if (!standin::Register(why)) {
    std::fprintf(stderr, "cannot register the stand-in server: %s\n", why.c_str());
    standin::Unregister();
    return 1;
  }
  const int rc = RUN_ALL_TESTS();
  standin::Unregister();
  return rc;
}
