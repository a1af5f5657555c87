#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/proto/fileserver.pb.h"
#include "tests/java/harness/jvm.h"
#include "tests/support/test_cluster.h"

namespace vesk::test {

// A plain cluster for the Java cases of one test.
struct JavaOnCluster : testing::Test {
  TestCluster cluster;
  standin::Files& files = cluster.files();
};

}  // namespace vesk::test
