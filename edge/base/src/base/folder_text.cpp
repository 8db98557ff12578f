#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "base/private_dir.hpp"

// How a folder at fault, or one refused, is named to the person who can mend it.
namespace dravon::private_dir {

std::string account_label(uid_t uid) {
  const std::string number = std::to_string(uid);
  const std::optional<std::string> name = account_name(uid);
  return name ? *name + "（" + number + "）" : number;
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string describe_fault(const FolderFault& fault, std::string_view what) {
  const std::string path = fault.path.string();
  std::string named = std::string(what) + (fault.above ? "的上级目录 " : " ") + path;
  const std::string mode = mode_text(fault.mode);
  const uid_t own = ::geteuid();
  const bool writable = (fault.mode & (S_IWGRP | S_IWOTH)) != 0;
  std::string mend;
  if (fault.foreign) {
    named += " 属于账户 " + account_label(fault.owner) + "，不是运行器的账户 " +
             account_label(own) + (fault.above ? " 或 root" : "") + "（权限 " + mode + "）";
    const std::string account = account_name(own).value_or(std::to_string(own));
    mend = "chown " + (fault.above ? std::string("root") : account) + " " + path;
  } else {
    named +=
        " 组或其他账户可以写入（属于账户 " + account_label(fault.owner) + "，权限 " + mode + "）";
  }
  if (writable) mend += (mend.empty() ? "" : " 和 ") + ("chmod go-w " + path);
  return named + "，可运行 " + mend;
}

std::string describe(const OwnFolderError& error, std::string_view what) {
  const std::string named = std::string(what) + " " + error.path.string();
  const std::string mode = mode_text(error.mode);
  switch (error.refusal) {
    case Refusal::kSystem:
      return named + " 无法使用：" +
             std::error_code(error.error, std::generic_category()).message();
    case Refusal::kLink:
      return named + " 是符号链接（属于账户 " + account_label(error.owner) + "），运行器不跟随";
    case Refusal::kOtherAccount:
      return named + " 已存在且属于账户 " + account_label(error.owner) + "，不是运行器的账户 " +
             account_label(::geteuid()) + "，权限 " + mode;
    case Refusal::kWritableByOthers:
      return named + " 已存在且其他账户可以写入（属于账户 " + account_label(error.owner) +
             "，权限 " + mode + "）";
  }
  return named;
}

}  // namespace dravon::private_dir
