/*
 * Builds the detection objects in the header's member order, handing later ones references or
 * pointers to earlier ones, and moves each callback in the hooks to its one user.
 */
#include "detect/vision.h"

namespace brevakt::detect {
namespace {

std::unique_ptr<ShotJournal> makeJournal(const std::filesystem::path& workDir, VisionHooks& hooks) {
  if (!hooks.targetId) return nullptr;
  ShotJournal::Settings settings = hooks.journal;
  // An absolute journal path replaces workDir: "/work" / "/logs/j" gives "/logs/j".
  settings.path = workDir / settings.path;
  return std::make_unique<ShotJournal>(std::move(settings), std::move(hooks.targetId));
}

}  // namespace

// The member order in the class decides construction, so journal must stay declared before
// dispatch, which receives its raw pointer, null when no journal is kept.
Vision::Vision(CameraLoop::Settings settings, Calibration& calibration, shottings::Values& shared,
               cache::Cache<resultPoint>& shotCache, VisionHooks hooks, std::ostream& fileMessages)
    : pictures(hooks.pictures, settings.workDir, images),
      files(settings.workDir, calibration, shared, fileMessages),
      center(calibration, files, shared, &images, {settings.workDir, settings.savePath}),
      journal(makeJournal(settings.workDir, hooks)),
      dispatch(calibration, shared.dataList, shotCache, std::move(hooks.addResult),
               std::move(hooks.publish), journal.get()),
      camera(settings, capture, std::move(hooks.open), files, center, calibration, dispatch,
             std::move(hooks.pop), shotCache, &images, std::move(hooks.fatal), &pictures) {
  center.setPrecise(settings.precise);
}

}  // namespace brevakt::detect
