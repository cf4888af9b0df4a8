#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

// Key pairs and signatures made by Debian's minisign, in a folder of the test's own: the secret keys
// never leave it (made without a password, -W, for the test only).
namespace tarnel::testing_support {

class Minisign
{
public:
    explicit Minisign(QString folder) : m_folder(std::move(folder)) {}

    // Makes the key pair `name` (NAME.pub, NAME.key); the public key's "RW..." line.
    QByteArray MakeKey(const QString& name)
    {
        const QString pub = Path(name + QStringLiteral(".pub"));
        Run({QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-f"), QStringLiteral("-p"), pub,
             QStringLiteral("-s"), Path(name + QStringLiteral(".key"))});
        QFile file(pub);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << pub.toStdString();
        const QList<QByteArray> lines = file.readAll().split('\n');
        return lines.size() > 1 ? lines[1].trimmed() : QByteArray();
    }

    QString PubPath(const QString& name) const { return Path(name + QStringLiteral(".pub")); }

    // Signs `file` with the key `key` into `signature` (FILE.minisig when empty); `legacy`: minisign -l.
    void Sign(const QString& key, const QString& file, const QString& trustedComment = {}, bool legacy = false,
              QString signature = {})
    {
        if (signature.isEmpty())
            signature = file + QStringLiteral(".minisig");
        QStringList args{QStringLiteral("-S"),
                         QStringLiteral("-s"),
                         Path(key + QStringLiteral(".key")),
                         QStringLiteral("-m"),
                         file,
                         QStringLiteral("-x"),
                         signature};
        if (!trustedComment.isEmpty())
            args << QStringLiteral("-t") << trustedComment;
        if (legacy)
            args << QStringLiteral("-l");
        Run(args);
    }

    // minisign's own verdict, to show the files are what minisign itself accepts or refuses.
    bool Verifies(const QString& pubName, const QString& file, const QString& signature) const
    {
        QProcess process;
        process.start(QStringLiteral("minisign"), {QStringLiteral("-V"), QStringLiteral("-p"), PubPath(pubName),
                                                   QStringLiteral("-m"), file, QStringLiteral("-x"), signature});
        process.waitForFinished(30000);
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

private:
    QString Path(const QString& name) const { return QDir(m_folder).filePath(name); }

    static void Run(const QStringList& args)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("minisign"), args);
        ASSERT_TRUE(process.waitForFinished(30000)) << "minisign did not end (is Debian's minisign installed?)";
        ASSERT_EQ(process.exitCode(), 0) << "minisign " << args.join(QLatin1Char(' ')).toStdString() << ": "
                                         << process.readAll().toStdString();
    }

    QString m_folder;
};

} // namespace tarnel::testing_support
