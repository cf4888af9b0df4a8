/*
 * Checks how an inbound connection to a port is judged against firewall profiles and rules, what
 * the operator is told about it, and which working folder is chosen. The table test feeds
 * hand-built states straight to net::JudgeInbound, while one test reads the machine's real
 * firewall. The window tests put a fake reader behind the dialog, click its buttons and read the
 * outcome from the recorded boxes and g_statusList. The reader, g_faked and the status list are
 * shared by the whole process, so these tests have to run one after another, and the fixture
 * resets the first two after each test.
 */
#include "delivery/update_server.h"
#include "fake_host.h"
#include "net/firewall.h"
#include "recording_boxes.h"
#include "scripted_chooser.h"
#include "status_list.h"
#include "tarnel_dlg.h"
#include "texts.h"
#include "window_platform.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <winsock2.h>

#include <windows.h>

#include <string>
#include <vector>

namespace tarnel {
namespace {

using net::FirewallProfile;
using net::FirewallRule;
using net::FirewallState;
using net::InboundVerdict;

const std::string kProgram = "C:\\Program Files\\Tarnel\\tarnel.exe";

// Wine's ntdll exports wine_get_version and the one in Windows does not. The module is already
// loaded in every process, so a handle without a reference is enough and there is nothing to free.
bool UnderWine()
{
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A PC on an unidentified network (Public), its firewall on and blocking what no rule names.
FirewallState PublicNetwork(std::vector<FirewallRule> rules)
{
    FirewallState state;
    state.currentProfiles = net::kProfilePublic;
    // Public has to stay third: the cases below change it by position, as profiles[2].
    state.profiles = {{net::kProfileDomain, true, false, false},
                      {net::kProfilePrivate, true, false, false},
                      {net::kProfilePublic, true, false, false}};
    state.rules = std::move(rules);
    return state;
}

// An empty application stands for every program. The default mask has every bit below the sign bit
// set, so the rule applies whichever profile is current. The enabled, inbound and allow flags are
// left at FirewallRule's defaults, and callers that need the opposite clear them on the returned
// rule.
FirewallRule Allow(std::string application, std::string ports, int protocol = net::kProtocolTcp,
                   long profiles = 0x7FFFFFFF)
{
    FirewallRule rule;
    rule.name = "rule";
    rule.application = std::move(application);
    rule.localPorts = std::move(ports);
    rule.protocol = protocol;
    rule.profiles = profiles;
    return rule;
}

// One row of the decision table; the name is printed when the row fails, since all rows share one
// test.
struct JudgeCase
{
    const char* name;
    FirewallState state;
    InboundVerdict verdict;
};

std::vector<JudgeCase> JudgeCases()
{
    FirewallRule disabled = Allow(kProgram, "6000");
    disabled.enabled = false;
    FirewallRule outbound = Allow(kProgram, "6000");
    outbound.inbound = false;
    // Names no program, so it also covers kProgram and competes with the allow rule in its row.
    // The test looks for this exact rule name in the judgement.
    FirewallRule block = Allow("", "6000");
    block.allow = false;
    block.name = "No 6000";
    FirewallState off = PublicNetwork({});
    off.profiles[2].enabled = false;
    FirewallState shieldsUp = PublicNetwork({Allow(kProgram, "6000")});
    shieldsUp.profiles[2].blockAllInbound = true;
    FirewallState openByDefault = PublicNetwork({});
    openByDefault.profiles[2].inboundAllowed = true;
    // The rule covers Private only. With Private current it is enough, although Public would still
    // block: a profile that is not current has no say.
    FirewallState privateNetwork = PublicNetwork({Allow(kProgram, "6000", net::kProtocolTcp, net::kProfilePrivate)});
    privateNetwork.currentProfiles = net::kProfilePrivate;
    // The same single rule, now with both bits set in currentProfiles. Private lets the connection
    // in and Public has no rule for it, so the verdict is NoAllowRule: every current profile must
    // let it in.
    FirewallState twoNetworks = privateNetwork;
    twoNetworks.currentProfiles = net::kProfilePrivate | net::kProfilePublic;
    // All rows are judged for kProgram and port 6000. The list "6001,5999" brackets that port
    // without containing it, while "80, 5000-7000" contains it through the range and also has a
    // space after the comma that must be tolerated. A keyword such as RPC matches no number.
    return {
        {"TheInstallersRuleLetsItIn", PublicNetwork({Allow(kProgram, "6000")}), InboundVerdict::Open},
        {"NoRuleKeepsItOut", PublicNetwork({}), InboundVerdict::NoAllowRule},
        {"ARuleForAnotherProgramDoesNotCount", PublicNetwork({Allow("C:\\Other\\other.exe", "6000")}),
         InboundVerdict::NoAllowRule},
        {"TheProgramIsMatchedWithoutCaseOrSlashes",
         PublicNetwork({Allow("c:/program files/TARNEL/Tarnel.EXE", "6000")}), InboundVerdict::Open},
        {"ARuleForEveryProgramCounts", PublicNetwork({Allow("", "6000")}), InboundVerdict::Open},
        {"ARuleForAnotherPortDoesNotCount", PublicNetwork({Allow(kProgram, "6001,5999")}), InboundVerdict::NoAllowRule},
        {"APortRangeCounts", PublicNetwork({Allow(kProgram, "80, 5000-7000")}), InboundVerdict::Open},
        {"EveryPortCounts", PublicNetwork({Allow(kProgram, "*")}), InboundVerdict::Open},
        {"AKeywordNamesNoPort", PublicNetwork({Allow(kProgram, "RPC")}), InboundVerdict::NoAllowRule},
        {"AnyProtocolCounts", PublicNetwork({Allow(kProgram, "", net::kProtocolAny)}), InboundVerdict::Open},
        {"UdpDoesNotCount", PublicNetwork({Allow(kProgram, "6000", 17)}), InboundVerdict::NoAllowRule},
        {"ADisabledRuleDoesNotCount", PublicNetwork({disabled}), InboundVerdict::NoAllowRule},
        {"AnOutboundRuleDoesNotCount", PublicNetwork({outbound}), InboundVerdict::NoAllowRule},
        {"ARuleOfAnotherProfileDoesNotCount", PublicNetwork({Allow(kProgram, "6000", net::kProtocolTcp, 2)}),
         InboundVerdict::NoAllowRule},
        {"ABlockRuleWinsOverAnAllowRule", PublicNetwork({Allow(kProgram, "6000"), block}), InboundVerdict::BlockRule},
        {"BlockingAllInboundWinsOverEveryRule", shieldsUp, InboundVerdict::AllInboundBlocked},
        {"AFirewallThatIsOffLetsItIn", off, InboundVerdict::Open},
        {"AProfileThatLetsInWhatNoRuleNames", openByDefault, InboundVerdict::Open},
        {"OnlyTheCurrentProfilesCount", privateNetwork, InboundVerdict::Open},
        {"OfTwoNetworksTheOneThatBlocksCounts", twoNetworks, InboundVerdict::NoAllowRule},
    };
}

TEST(Firewall, TheDecisionFollowsTheProfilesAndRules)
{
    for (const JudgeCase& row : JudgeCases()) {
        const net::InboundJudgement judgement = net::JudgeInbound(row.state, kProgram, 6000);
        // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it. The casts
        // make a failure print the verdicts as numbers.
        EXPECT_EQ(static_cast<int>(judgement.verdict), static_cast<int>(row.verdict)) << row.name;
        if (row.verdict == InboundVerdict::BlockRule) {
            EXPECT_EQ(judgement.rule, "No 6000") << row.name;
        }
        // In every blocked row it is Public that blocks, including the one with two networks. A
        // new row blocked by another profile would need its own expected profile here.
        if (row.verdict != InboundVerdict::Open) {
            EXPECT_EQ(judgement.profile, net::kProfilePublic) << row.name;
        }
    }
}

TEST(Firewall, TheLinesNameTheRuleToAddAndItsCommand)
{
    const std::vector<std::string> lines =
        net::InboundBlockedLines(net::JudgeInbound(PublicNetwork({}), kProgram, 6000), kProgram, 6000);
    // Fatal on purpose, because the checks below index both lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Public profile"), std::string::npos) << lines[0];
    // The first line gives only the file name, though the full path was passed in; the command in
    // the second line needs the full path.
    EXPECT_NE(lines[0].find("TCP port 6000 of tarnel.exe"), std::string::npos) << lines[0];
    // The rule and command are the installer's (app/tarnel.nsi; scripts/windows_test.sh compares them).
    EXPECT_NE(lines[1].find("\"Tarnel update server (tarnel.exe)\""), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("netsh advfirewall firewall add rule name=\"Tarnel update server (tarnel.exe)\" dir=in "
                            "action=allow program=\"C:\\Program Files\\Tarnel\\tarnel.exe\" protocol=TCP "
                            "localport=6000 profile=any"),
              std::string::npos)
        << lines[1];

    net::FirewallRule block = Allow("", "6000");
    block.allow = false;
    block.name = "Corporate block";
    const std::vector<std::string> blocked =
        net::InboundBlockedLines(net::JudgeInbound(PublicNetwork({block}), kProgram, 6000), kProgram, 6000);
    ASSERT_EQ(blocked.size(), 2u);
    EXPECT_NE(blocked[0].find("\"Corporate block\""), std::string::npos) << blocked[0];

    // A default judgement produces no lines.
    EXPECT_TRUE(net::InboundBlockedLines({}, kProgram, 6000).empty());
    EXPECT_NE(net::PortReservedText(6000).find("netsh int ipv4 show excludedportrange protocol=tcp"),
              std::string::npos);
    // Access denied is the error that points to a reserved port. A port that is merely in use
    // gives WSAEADDRINUSE and must not be taken for one.
    EXPECT_TRUE(net::IsPortReservedError(WSAEACCES));
    EXPECT_FALSE(net::IsPortReservedError(WSAEADDRINUSE));
}

TEST(Firewall, TheSystemsFirewallCanBeRead)
{
    const std::optional<FirewallState> state = net::ReadFirewall();
    // Only Wine may skip. On Windows an unreadable firewall goes on to fail the assertion below.
    if (UnderWine() && (!state || state->profiles.empty()))
        GTEST_SKIP() << "Wine has no firewall to read; Windows always has one";
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->profiles.size(), 3u);
    // The value is a bit mask, so it is only checked for having some profile set; which one
    // depends on the machine's network.
    EXPECT_NE(state->currentProfiles, 0);
}

// What the faked firewall says to the window.
std::optional<FirewallState> g_faked;
// The reader is installed as a plain function and cannot reach the fixture, which is why its
// answer sits in a global. An empty optional plays a firewall that cannot be read.
std::optional<FirewallState> FakedFirewall()
{
    return g_faked;
}

// Supplies the dialog with fake surroundings and a firmware file in a temporary folder. The dialog
// gets pointers to these members, so it must not outlive the fixture; each dialog here is a local
// variable.
class FirewallWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        firmware = dir.filePath(QStringLiteral("firmware.bin"));
        // The file object is local, so the bytes are flushed and the file is closed before any
        // dialog opens it.
        QFile file(firmware);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(10000, 'x'));
        net::SetFirewallReaderForTests(FakedFirewall);
    }
    void TearDown() override
    {
        // Without this a later test in the same process would still be answered by the fake.
        net::SetFirewallReaderForTests(nullptr);
        g_faked.reset();
    }

    // Starts the server, chooses the file and presses UPDATE NOW with no panel there; the status lines.
    QStringList UpdateWithoutAPanel()
    {
        // Each call builds a new window, so a test may call this more than once.
        CTarnelDlg dlg(nullptr, DialogEnvironment{&host, &boxes, &files, nullptr, std::nullopt,
                                                  dir.filePath(QStringLiteral("session.log"))});
        dlg.show();
        QApplication::processEvents();
        static_cast<QPushButton*>(dlg.GetDlgItem(CTarnelDlg::IDC_START_SERVER))->click();
        // The answer is queued before the click, because click() runs the handler at once and the
        // chooser is asked during it.
        files.answers.push_back(firmware);
        // As a password pass would have left it.
        dlg.GetDlgItem(CTarnelDlg::IDC_CHOOSE_FIRMWARE)->setEnabled(true);
        // click() does nothing on a disabled button, so the line above has to come first.
        static_cast<QPushButton*>(dlg.GetDlgItem(CTarnelDlg::IDC_CHOOSE_FIRMWARE))->click();
        static_cast<QPushButton*>(dlg.GetDlgItem(CTarnelDlg::IDC_UPDATE_NOW))->click();
        QApplication::processEvents();
        // The lines are copied before the servers are closed, so nothing reported while closing
        // can get into the result.
        QStringList lines;
        for (int i = 0; i < g_statusList.Count(); ++i)
            lines << g_statusList.Line(i);
        dlg.Servers().CloseAll();
        return lines;
    }

    testing_support::FakeHost host;
    testing_support::RecordingBoxes boxes;
    testing_support::ScriptedChooser files;
    QTemporaryDir dir;
    QString firmware;
};

TEST_F(FirewallWindowTest, NoPanelAndAFirewallThatKeepsItOutSaySoAndNameTheRule)
{
    // No rule at all: the Public profile blocks by default, which gives NoAllowRule.
    g_faked = PublicNetwork({});
    const QStringList lines = UpdateWithoutAPanel();
    ASSERT_FALSE(boxes.shown.empty());
    EXPECT_EQ(boxes.shown.back().text, QStringLiteral("Update failed: Binary file transfer error!"));
    const QString all = lines.join(QLatin1Char('\n'));
    EXPECT_TRUE(all.contains(QStringLiteral("The firewall (Public profile) keeps the panel out"))) << all.toStdString();
    EXPECT_TRUE(all.contains(QStringLiteral("Tarnel update server (")) &&
                all.contains(QStringLiteral("localport=6000")))
        << all.toStdString();
}

TEST_F(FirewallWindowTest, AFirewallThatLetsThePanelInOrCannotBeReadAddsNothing)
{
    FirewallState open = PublicNetwork({});
    open.profiles[2].inboundAllowed = true;
    // Two cases with the same expected silence: a firewall that lets the connection in, and one
    // about which nothing is known.
    for (const std::optional<FirewallState>& state :
         {std::optional<FirewallState>(open), std::optional<FirewallState>()}) {
        g_faked = state;
        // Emptied for each pass, so that back() cannot return the box of the previous one.
        boxes.shown.clear();
        const QStringList lines = UpdateWithoutAPanel();
        ASSERT_FALSE(boxes.shown.empty());
        EXPECT_EQ(boxes.shown.back().text, QStringLiteral("Update failed: Binary file transfer error!"));
        // The search is case-sensitive, but both the explanation and the netsh command contain the
        // word in lower case, so either would be caught.
        EXPECT_FALSE(lines.join(QLatin1Char('\n')).contains(QStringLiteral("firewall")))
            << lines.join('\n').toStdString();
    }
}

TEST_F(FirewallWindowTest, APortTheSystemRefusesWithAccessDeniedNamesTheCommandThatListsReservedRanges)
{
    // A socket that holds the port for itself: Windows refuses another bind with WSAEACCES (10013),
    // as it does for a port inside an excluded range.
    const SOCKET holder = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(holder, INVALID_SOCKET);
    BOOL exclusive = TRUE;
    ::setsockopt(holder, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    // The exclusive option above must be set before the bind to take effect. Port and address are
    // stored in network byte order, hence htons and htonl.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(delivery::kUpdatePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    CTarnelDlg dlg(nullptr, DialogEnvironment{&host, &boxes, &files, nullptr, std::nullopt,
                                              dir.filePath(QStringLiteral("session.log"))});
    dlg.show();
    QApplication::processEvents();
    static_cast<QPushButton*>(dlg.GetDlgItem(CTarnelDlg::IDC_START_SERVER))->click();
    QApplication::processEvents();
    ::closesocket(holder);
    ASSERT_FALSE(boxes.shown.empty());
    EXPECT_EQ(boxes.shown.back().text, QString::fromUtf8(app::texts::kFailedToEstablishServer));
    // A server that failed to bind must still be in the list, since its error is read from there.
    ASSERT_NE(dlg.Servers().Newest(), nullptr);
    const int error = dlg.Servers().Newest()->BindError();
    QStringList lines;
    for (int i = 0; i < g_statusList.Count(); ++i)
        lines << g_statusList.Line(i);
    const bool named =
        lines.join(QLatin1Char('\n')).contains(QStringLiteral("netsh int ipv4 show excludedportrange protocol=tcp"));
    // Wine may report another error for the taken port. Then the hint about reserved ranges must
    // be absent, and the rest is skipped; on Windows a different error fails below.
    if (error != WSAEACCES && UnderWine()) {
        EXPECT_FALSE(named);
        GTEST_SKIP() << "Wine refuses the bind with " << error << ", where Windows says WSAEACCES";
    }
    EXPECT_EQ(error, WSAEACCES);
    EXPECT_TRUE(named) << lines.join(QLatin1Char('\n')).toStdString();
}

// The window works in a folder the operator can write: Documents\Tarnel when started in its own
// program folder that it cannot write to, else where it was started.
TEST(WorkingFolder, OnlyAnUnwritableProgramFolderMovesToDocuments)
{
    // The arguments are the start folder, the program folder, whether that folder can be written,
    // and the documents folder. An empty result means staying put.
    const QString program = QStringLiteral("C:/Program Files/Tarnel");
    const QString documents = QStringLiteral("C:/Users/op/Documents");
    EXPECT_EQ(WorkingFolderToUse(program, program, false, documents), QStringLiteral("C:/Users/op/Documents/Tarnel"));
    // Different case and a trailing slash still count as the same folder.
    EXPECT_EQ(WorkingFolderToUse(QStringLiteral("c:/program files/tarnel/"), program, false, documents),
              QStringLiteral("C:/Users/op/Documents/Tarnel"));
    EXPECT_EQ(WorkingFolderToUse(program, program, true, documents), QString()); // the unpacked zip
    // Started elsewhere, the window stays there even though the program folder is not writable.
    EXPECT_EQ(WorkingFolderToUse(QStringLiteral("C:/Windows/System32"), program, false, documents), QString());
    // With no documents folder known there is nowhere to move to.
    EXPECT_EQ(WorkingFolderToUse(program, program, false, QString()), QString());
}

TEST(WorkingFolder, AWritableStartFolderIsKept)
{
    const QString before = QDir::currentPath();
    // This runs against the real process folder, so it relies on the tests not being started from
    // a program folder they cannot write. An empty return and an unchanged current path together
    // show that nothing moved.
    EXPECT_EQ(MoveToWritableWorkingFolder(), QString());
    EXPECT_EQ(QDir::currentPath(), before);
}

} // namespace
} // namespace tarnel
