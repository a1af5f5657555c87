#include "fs/client/fileclient/cc/jni/table_arguments.h"

#include <limits>

#include "fs/proto/dbserver.pb.h"

namespace vesk::fs {
namespace {

constexpr jlong kNoMinStamp = 0;
constexpr jlong kNoMaxStamp = std::numeric_limits<jlong>::max();

struct ConstraintIds {
  explicit ConstraintIds(MemberLookup& in)
      : families(in.Field("families", "[I")),
        columnsPerFamily(in.Field("columnsPerFamily", "[I")),
        columns(in.Field("columns", "[[B")),
        numFamilies(in.Field("numFamilies", "I")),
        numColumns(in.Field("numColumns", "I")),
        minStamp(in.Field("minStamp", "J")),
        maxStamp(in.Field("maxStamp", "J")),
        maxVersions(in.Field("maxVersions", "I")) {}
  jfieldID families, columnsPerFamily, columns, numFamilies, numColumns, minStamp, maxStamp,
      maxVersions;
};

IdCache<ConstraintIds> constraintIds;

bool AddQualifiers(JNIEnv* env, const std::vector<FamilySlot>& slots, jobjectArray columns,
                   RowConstraint* rowConstraint) {
  jsize next = 0;
  for (const FamilySlot& slot : slots) {
    Qualifier* qualifier = rowConstraint->add_qualifiers();
    qualifier->set_family(slot.id);
    for (jint i = 0; i < slot.count; ++i) {
      auto name = ReadBytes(env, ObjectElement<jbyteArray>(env, columns, next++).get());
      if (!name) return false;
      qualifier->add_qualifiers(std::move(*name));
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<FamilySlot>> ReadFamilySlots(JNIEnv* env, jint numFamilies, jintArray ids,
                                                       jintArray counts, jobjectArray elements) {
  if (numFamilies < 0 || numFamilies > LengthOf(env, ids) || numFamilies > LengthOf(env, counts)) {
    return std::nullopt;
  }
  std::vector<FamilySlot> slots(numFamilies);
  jsize unclaimed = LengthOf(env, elements);
  for (jint f = 0; f < numFamilies; ++f) {
    FamilySlot& slot = slots[f];
    env->GetIntArrayRegion(ids, f, 1, &slot.id);
    env->GetIntArrayRegion(counts, f, 1, &slot.count);
    if (slot.count < 0 || slot.count > unclaimed) return std::nullopt;
    unclaimed -= slot.count;
  }
  return slots;
}

bool SetRowConstraint(JNIEnv* env, jobject rowConstraintObj, RowConstraint* rowConstraint,
                      bool setMaxVersions) {
  const ConstraintIds* ids = IdsOf(env, constraintIds, rowConstraintObj);
  if (!ids) return false;

  const auto columns = ObjectField<jobjectArray>(env, rowConstraintObj, ids->columns);
  const jint numColumns = env->GetIntField(rowConstraintObj, ids->numColumns);
  if (numColumns != 0 && numColumns != LengthOf(env, columns.get())) return false;
  const auto slots = ReadFamilySlots(
      env, env->GetIntField(rowConstraintObj, ids->numFamilies),
      ObjectField<jintArray>(env, rowConstraintObj, ids->families).get(),
      ObjectField<jintArray>(env, rowConstraintObj, ids->columnsPerFamily).get(), columns.get());
  if (!slots) return false;

  if (setMaxVersions) {
    rowConstraint->set_maxversions(env->GetIntField(rowConstraintObj, ids->maxVersions));
  }
  const jlong minStamp = env->GetLongField(rowConstraintObj, ids->minStamp);
  const jlong maxStamp = env->GetLongField(rowConstraintObj, ids->maxStamp);
  if (minStamp != kNoMinStamp) rowConstraint->set_mintimestamp(minStamp);
  if (maxStamp != kNoMaxStamp) rowConstraint->set_maxtimestamp(maxStamp);
  return AddQualifiers(env, *slots, columns.get(), rowConstraint);
}

}  // namespace vesk::fs
