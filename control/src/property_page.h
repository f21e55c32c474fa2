// The control's property page, which its properties verb opens: one dialog
// of static text. It exchanges no properties with the control.
#pragma once

#include <string_view>
#include <vector>

namespace palvexctl {

struct PropertyPage {
  std::string_view progId;
  std::string_view name;      // string 2
  int dialog;                 // dialog resource
  std::string_view caption;   // string 200
  std::vector<std::string_view> texts;  // the dialog's static texts, top to bottom
};

const PropertyPage& ControlPropertyPage();

}  // namespace palvexctl
