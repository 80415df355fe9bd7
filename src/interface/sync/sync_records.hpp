// How the sync commands read the front end's media and statistics records and write the media
// records back: object or array form, members in declaration order.
#pragma once

#include "database/repositories/targets/records.hpp"
#include "database/repositories/targets/target_metrics.hpp"

namespace orvane::records {
class Fields;
class JsonWriter;
}  // namespace orvane::records

namespace orvane::store {

void describe(records::Fields& f, PhotoSync& r);
void describe(records::Fields& f, VideoSync& r);
void describe(records::Fields& f, StatsSync& r);

void write_json(records::JsonWriter& w, const PhotoSync& r);
void write_json(records::JsonWriter& w, const VideoSync& r);
void write_json(records::JsonWriter& w, const TargetMidia& r);
void write_json(records::JsonWriter& w, const TargetInfo& r);

}  // namespace orvane::store
