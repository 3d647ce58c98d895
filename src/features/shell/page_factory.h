#pragma once

// How a page plugs into the shell.
//
// The shell's page slot holds one page at a time.  When the user chooses
// another section, the slot destroys the open page first and only then calls
// buildSectionPage() for the new one, so a page never overlaps its successor
// (two consoles share one per-project live tail, and the new page primes it).
// Choosing the open section again does nothing.
//
// A page is a managed Gtk::Widget, owned by the slot, that:
//  - builds itself whole in its constructor from the UiContext and shows its
//    children (the slot shows the page itself);
//  - follows the controller itself (context.controller.addListener) and
//    updates in place on each notification, touching only what changed;
//  - re-texts in place on AppLocalizations::languageChanges();
//  - cancels its subscriptions and timers and abandons awaited results in
//    its destructor (a LifeToken), because it may go at any moment;
//  - scrolls itself: the slot gives it all the width and height left.
//
// To plug a page in, replace its section's placeholder below (in
// page_factory.cc) with `return Gtk::make_managed<YourPage>(context);`.

#include <gtkmm.h>

#include <array>
#include <functional>

#include "app/ui_context.h"

namespace harbright {

// The rail's destinations, in order.
enum class ShellSection { overview, projects, profiles, activity, setup };
inline constexpr std::array<ShellSection, 5> kShellSections{ShellSection::overview, ShellSection::projects,
                                                            ShellSection::profiles, ShellSection::activity,
                                                            ShellSection::setup};

// The localized text key of the section's rail label ("environment" for setup).
const char* sectionLabelKey(ShellSection section);
// The glyph name (outlined; "-filled" while selected).
const char* sectionGlyph(ShellSection section);

// Builds a section's page; the shell holds one so tests can put their own.
using PageBuilder = std::function<Gtk::Widget*(ShellSection, UiContext&)>;

// The application's page of a section.
Gtk::Widget* buildSectionPage(ShellSection section, UiContext& context);

}  // namespace harbright
