#include "panel_end.h"

namespace tarnel::delivery {

const char* PanelEndName(PanelEnd end)
{
    switch (end) {
    case PanelEnd::Acknowledged:
        return "acknowledged";
    case PanelEnd::Stalled:
        return "stalled";
    case PanelEnd::Reset:
        return "reset";
    case PanelEnd::Closed:
        return "closed";
    case PanelEnd::Stopped:
        return "stopped";
    case PanelEnd::FileFailed:
        return "file failed";
    case PanelEnd::FileChanged:
        return "file changed";
    case PanelEnd::Failed:
        return "failed";
    case PanelEnd::Partial:
        return "partial";
    case PanelEnd::Unconfirmed:
        return "unconfirmed";
    }
    return "unknown";
}

} // namespace tarnel::delivery
