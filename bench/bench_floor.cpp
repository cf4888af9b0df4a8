// The floor for start-up: a minimal Qt dialog. Prints the time of its first
// paint (CLOCK_MONOTONIC ns) and its peak RSS, then closes. Built a second
// time as bench-floor-font, with the window's dialog font on the dialog.
#include "bench_common.h"

#ifdef TARNEL_FLOOR_IN_DIALOG_FONT
#include "dialog_units.h"
#endif

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

class FirstPaint : public QObject
{
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && paintNs == 0) {
            paintNs = tarnel::bench::NowNs();
            QTimer::singleShot(0, static_cast<QDialog*>(watched), &QDialog::reject);
        }
        return false;
    }
    std::int64_t paintNs = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QDialog dialog;
#ifdef TARNEL_FLOOR_IN_DIALOG_FONT
    dialog.setFont(tarnel::DialogFont());
#endif
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("Minimal dialog")));
    layout->addWidget(new QPushButton(QStringLiteral("OK")));
    FirstPaint firstPaint;
    dialog.installEventFilter(&firstPaint);
    dialog.exec();
    std::printf("{\"paint_ns\": %lld, \"peak_rss_kib\": %ld}\n", static_cast<long long>(firstPaint.paintNs),
                tarnel::bench::PeakRssKib());
    return 0;
}
