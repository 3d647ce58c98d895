#pragma once

// The projects section: every project the window knows (managed ones, then
// those discovered from unclaimed tunnel profiles), one card each, with the
// project actions.  Built once and updated in place on each controller
// notification: cards are kept by key and reordered, never rebuilt, and an
// unchanged notification touches no widget.

#include <gtkmm.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui_context.h"
#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "features/projects/project_card_presence.h"
#include "widgets/desktop_components.h"
#include "widgets/responsive_row.h"

namespace harbright {

class ProjectsPage : public Gtk::Box {
 public:
  // Content widths from which a card's actions stand beside its details.
  static constexpr int kSideBySideWidth = 900;

  struct Options {
    // Opens the new MCP project dialog (the page factory passes
    // showNewMcpProjectDialog); nothing when empty.
    std::function<void(UiContext&)> newMcpProject{};
  };

  // One row of a card: a glyph and one line of plain text.
  class Detail : public Gtk::Box {
   public:
    Detail(std::string icon, std::string text);
    void update(const std::string& icon, const std::string& text);
    const std::string& icon() const { return _icon; }
    Gtk::Label& label() { return *_label; }

   private:
    std::string _icon;
    Gtk::Image* _glyph;
    Gtk::Label* _label;
  };

  class OwnershipStrip : public SurfaceCard {
   public:
    explicit OwnershipStrip(ProjectsPage& page);
    void update();
    Gtk::Label& label() { return *_label; }
    AppActionButton& startAll() { return *_startAll; }
    AppActionButton& stopAll() { return *_stopAll; }

   private:
    ProjectsPage& _page;
    Gtk::Label* _label;
    AppActionButton* _startAll;
    AppActionButton* _stopAll;
  };

  class ProjectCard : public SurfaceCard {
   public:
    ProjectCard(ProjectsPage& page, ProjectProfile project);
    // Takes the project as the controller has it now and shows what changed.
    void update(ProjectProfile project);
    const ProjectProfile& project() const { return _project; }
    bool isDiscovered() const { return _discovered; }

    Gtk::Label& title() { return *_title; }
    StatusBadge& discoveredBadge() { return *_discoveredBadge; }
    StatusBadge& presenceBadge() { return *_presenceBadge; }
    std::vector<Detail*> visibleDetails() const;
    ResponsiveRow& arrangement() { return *_arrangement; }
    Gtk::Box& actions() { return *_actions; }
    AppActionButton& editButton() { return *_edit; }
    AppActionButton& startButton() { return *_start; }
    AppActionButton& stopButton() { return *_stop; }
    AppActionButton& restartButton() { return *_restart; }
    AppActionButton& removeButton() { return *_remove; }

   private:
    ProjectsPage& _page;
    ProjectProfile _project;
    bool _discovered = false;
    Gtk::Label* _title;
    StatusBadge* _discoveredBadge;
    StatusBadge* _presenceBadge;
    Detail* _path;
    Detail* _profile;
    Detail* _third;
    Detail* _message;
    ResponsiveRow* _arrangement;
    Gtk::Box* _actions;
    AppActionButton* _edit;
    AppActionButton* _start;
    AppActionButton* _stop;
    AppActionButton* _restart;
    AppActionButton* _remove;
  };

  explicit ProjectsPage(UiContext& context);
  ProjectsPage(UiContext& context, Options options);
  ~ProjectsPage() override;

  // Shows what changed since the last update.
  void update();

  SectionHeader& header() { return *_header; }
  AppActionButton& newMcpProjectButton() { return *_newProject; }
  AppActionButton& importFolderButton() { return *_importFolder; }
  OwnershipStrip& ownershipStrip() { return *_strip; }
  SurfaceCard& emptyCard() { return *_emptyCard; }
  EmptyPanel& emptyPanel() { return *_emptyPanel; }
  Gtk::ScrolledWindow& list() { return *_scroller; }
  // The cards in the order shown.
  std::vector<ProjectCard*> cards() const;
  // True while an editor is being opened or is open.
  bool editorActive() const { return _editorActive; }

  // The remove confirmation: true only through its Remove button.
  static Task<bool> _confirmRemove(UiContext& context, std::string projectName);

 private:
  friend class ProjectCard;
  friend class OwnershipStrip;
  friend Task<void> importFolder(ProjectsPage* page, Lifetime life);
  friend Task<void> editProject(ProjectsPage* page, Lifetime life, ProjectProfile project);
  friend Task<void> removeProjectConfirmed(ProjectsPage* page, Lifetime life, ProjectProfile project);

  void build();
  void updateCards(const std::vector<ProjectProfile>& projects);
  void openEditorFor(const ProjectProfile& project);
  void confirmRemove(const ProjectProfile& project);

  UiContext& _context;
  Options _options;
  SectionHeader* _header;
  AppActionButton* _newProject;
  AppActionButton* _importFolder;
  OwnershipStrip* _strip;
  SurfaceCard* _emptyCard;
  EmptyPanel* _emptyPanel;
  Gtk::ScrolledWindow* _scroller;
  Gtk::Box* _cardBox;
  // Kept by project id and its occurrence among equal ids ("id#0").
  std::map<std::string, ProjectCard*> _cards;
  std::vector<ProjectCard*> _order;
  bool _editorActive = false;
  Subscription _controllerSubscription;
  Subscription _languageSubscription;
  LifeToken _life;
};

}  // namespace harbright
