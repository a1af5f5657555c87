#pragma once

namespace vesk::standin {

class Authority;
class FrameServer;
class Locations;

// Makes `server` a VIZE. The other two must outlive it.
void ServeVize(FrameServer& server, Locations& locations, const Authority& authority);

}  // namespace vesk::standin
