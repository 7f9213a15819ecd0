#pragma once

namespace quorlen {

// The note the front ends show when a routing policy could not be refreshed.
namespace PolicyRefreshNote {
inline constexpr const char* text = "路由策略校验未通过，节点列表仍可使用。";
}  // namespace PolicyRefreshNote

}  // namespace quorlen
