// The fixture that the unit tests of the repository hotfix share: an installation root as the
// working directory, with the log captured.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/scoped_state.hpp"
#include "support/test_support.hpp"

namespace updater {

class RepoHotfixTest : public ::testing::Test {
  protected:
    RepoHotfixTest() : cwd_(root.path()) {}
    std::filesystem::path at(const std::string& relative) const { return root.path() / relative; }

    test_support::TempDir root;
    test_support::LogCapture log;

  private:
    test_support::ScopedCurrentDir cwd_;
};

}  // namespace updater
