/*
 * Holds the property page's fixed description, built once on first use and shared by reference.
 */
#include "property_page.h"

namespace palvexctl {

const PropertyPage& ControlPropertyPage() {
  static const PropertyPage page{
      "PALVEXCTL.PalvexctlPropPage.1",
      "Palvexctl Property Page",
      200,
      "General",
      {"Palvexctl Control, version 1.0", "The control has no properties to set here."},
  };
  return page;
}

}  // namespace palvexctl
