#pragma once

#include <QString>
#include <QtGlobal>

#include <gtest/gtest.h>

namespace tarnel::testing_support {

// True when tests/namespace/run_in_namespace.sh started this process in a network namespace of its own,
// where the PC's addresses, port 502 and port 6000 are the case's alone.
inline bool InOwnNetworkNamespace()
{
    return qEnvironmentVariable("TARNEL_IN_NAMESPACE") == QStringLiteral("1");
}

} // namespace tarnel::testing_support

// The first line of a case (or its fixture's SetUp) that may run only in a network namespace of its own:
// anywhere else it is skipped, never run against the machine's own addresses.
#define TARNEL_SKIP_OUTSIDE_OWN_NAMESPACE()                                                                            \
    if (!::tarnel::testing_support::InOwnNetworkNamespace())                                                           \
    GTEST_SKIP() << "runs only inside its own network namespace"
