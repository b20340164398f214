/*
 * Holds the built-in category table, translates between category names, plan folders and ids,
 * takes paths apart as text, and guesses a category from a file name. The guess yields a bare
 * category name; category_folder_for_name turns that into a "group/category" folder and
 * category_id_for_folder turns the folder into an id. These steps meet only through the name
 * strings, so the names in the rule rows must match the table exactly. The lookups keep no state
 * and take the groups as an argument.
 */
#include "organize/categories.hpp"

#include <array>
#include <span>

#include "core/text_case.hpp"
#include "core/utf8.hpp"

namespace qv::organize {

CategoryTable builtin_category_table() {
  CategoryTable t;
  // Renaming a category here means renaming it in the keyword and extension rows too; a name that
  // is not found becomes a one-level folder with an empty id. Keywords may occur in several
  // categories, as "合同" does under both hr and legal, but the ids must stay unique because
  // group_name_of_category returns the first match.
  t.groups = {
      {"work", "工作办公", {
          {"finance", "财务报销", "发票 报销 预算 差旅 财务 审批 打款 对账单 薪资 工资条 纳税 个税 发票抬头 付款申请 借款单 费用明细"},
          {"tech", "技术文档", "代码 服务器 部署 数据库 API 架构 开发 测试 bug 接口 运维 配置 日志 git docker kubernetes 微服务 前端 后端"},
          {"hr", "人事行政", "请假 考勤 招聘 合同 社保 入职 离职 转正 考核 培训 团建 制度 规定 工位 办公用品 名片"},
          {"project", "项目管理", "项目计划 排期 进度 里程碑 需求 原型 交付 甘特图 周报 月报 复盘 风险评估 资源分配 验收"},
          {"marketing", "市场营销", "推广 活动 海报 文案 品牌 社交媒体 竞品 用户调研 转化率 投放 公众号 短视频 直播 公关"},
          {"legal", "法务合规", "合同 协议 保密 知识产权 商标 专利 诉讼 合规 条款 印章 授权书 法律意见书 仲裁 合规审计"},
          {"meeting", "会议纪要", "会议记录 纪要 讨论 决议 参会人员 待办 跟进 周会 月会 评审 复盘 站会 头脑风暴"},
      }},
      {"life", "个人生活", {
          {"personal", "个人随笔", "日记 读书笔记 想法 生活 感悟 心情 随想 备忘录 灵感 草稿 杂记"},
          {"health", "健康医疗", "体检报告 疫苗 接种记录 病历 处方 医保 医院 诊断 化验单 牙科 眼科 体检套餐 心理咨询"},
          {"household", "家庭事务", "房屋租赁 购房合同 物业 水电煤 装修 搬家 家政 维修 邻居 社区 车位 房产证 户口本"},
          {"recipe", "美食菜谱", "菜谱 食谱 做饭 烘焙 食材 营养 餐厅 外卖 探店 饮品 减脂餐 婴儿辅食"},
          {"travel", "旅行出游", "旅行攻略 机票 酒店 签证 行程 景点 门票 游记 地图 拍照 行李 护照 出入境 自驾路线"},
          {"insurance", "保险理财", "保险单 保单 车险 寿险 重疾险 理财 基金 股票 投资 银行 贷款 信用卡 征信 养老金"},
          {"shopping", "购物消费", "订单 收据 购物清单 保修卡 退换货 快递 物流 会员卡 优惠券 账单"},
          {"resume", "简历求职", "个人简历 求职 招聘 面试 作品集 推荐信 离职证明 背景调查 实习 晋升材料"},
      }},
      {"education", "学习教育", {
          {"study", "学习资料", "课件 讲义 教材 笔记 作业 论文 参考文献 课程大纲 考试大纲 学习笔记 思维导图"},
          {"exam", "考试考证", "考研复习资料 公务员 资格证 四六级 雅思 托福 题库 模拟卷 成绩单 证书 准考证 考纲"},
          {"language", "语言学习", "英语 日语 韩语 单词 语法 听力 口语 翻译 留学 标化考试 语言证书"},
      }},
      {"family", "家庭子女", {
          {"kids_edu", "子女教育", "成绩单 家长通知 学校活动 兴趣班 补习 幼儿园 小学 中学 升学 学区房 家长会"},
          {"kids_health", "子女健康", "疫苗接种记录 生长曲线 儿科病历 过敏史 视力检查 牙齿矫正"},
      }},
      {"assets", "资产证件", {
          {"identity", "证件身份", "身份证 护照 驾照 结婚证 出生证 居住证 签证 户口本 毕业证 学位证 资格证扫描件"},
          {"assets_doc", "资产证明", "房产证 车辆登记证 存款证明 流水 征信报告 股权 期权 遗嘱 赠与"},
      }},
      {"media", "媒体设计", {
          {"media_files", "图片媒体", "照片 图片 截图 设计稿 海报 PSD PNG JPG 视频 音频 录音 封面 配图 logo"},
          {"design", "设计素材", "icon 图标 字体 模板 样机 mockup 配色 矢量图 插画 UI UX 原型图"},
      }},
      {"uncategorized", "兜底", {
          {"pending", "待分类", "临时文件 下载 未分类 草稿 待整理 待删除 回收站 其他 杂项"},
      }},
  };
  return t;
}

std::string category_folder_for_name(const std::vector<CategoryGroup>& groups, std::string_view name) {
  // Must come before the table search, which would otherwise give "兜底/待分类" for the pending name.
  if (name == kPendingName) return kPendingName;
  // A name with a slash is taken as a finished folder, so passing a result through again does not
  // change it.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  for (const auto& g : groups)
    if (g.name == name) return std::string(name);
  for (const auto& g : groups)
    for (const auto& c : g.categories)
      if (c.name == name) return g.name + "/" + c.name;
  return std::string(name);
}

std::string category_id_for_folder(const std::vector<CategoryGroup>& groups, std::string_view folder) {
  if (folder == kPendingName) return kPendingId;
  // "工作办公/财务报销" is split at the first slash and gives "finance". Both halves must match, so a
  // category under the wrong group is not accepted. Without a match the search below compares the
  // whole string, and a folder such as "2024/05" ends with an empty id.
  if (auto slash = folder.find('/'); slash != std::string_view::npos) {
    auto head = folder.substr(0, slash);
    auto tail = folder.substr(slash + 1);
    for (const auto& g : groups) {
      if (g.name != head) continue;
      for (const auto& c : g.categories)
        if (c.name == tail) return c.id;
    }
  }
  // Handles one-level folders: "工作办公" gives the group id "work" and "技术文档" the category id "tech".
  for (const auto& g : groups) {
    if (g.name == folder) return g.id;
    for (const auto& c : g.categories)
      if (c.name == folder) return c.id;
  }
  return {};
}

// Searches category ids only; a group id such as "work" gives nullopt.
std::optional<std::string> group_name_of_category(const std::vector<CategoryGroup>& groups, std::string_view id) {
  for (const auto& g : groups)
    for (const auto& c : g.categories)
      if (c.id == id) return g.name;
  return std::nullopt;
}

namespace {

// The path less trailing separators and "." components, so that "/a/b/" and "/a/b/." both
// end in "b".
std::string_view strip_trailing(std::string_view p) {
  // Repeats because removing one ending can uncover another: "/a/b/./" becomes "/a/b/.", then
  // "/a/b/", then "/a/b". The size test in the inner loop keeps a lone "/" from becoming empty.
  for (;;) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.size() >= 2 && p.ends_with("/.")) {
      // Removes only the dot and leaves the slash to the next pass, so "/." ends as "/" and is
      // still seen as the root.
      p.remove_suffix(1);
      continue;
    }
    return p;
  }
}

// File names on disk are bytes and need not be UTF-8. The result is meant as text for the plan and
// may differ from the real name, so it should not be relied on to open a file.
std::string as_text(std::string_view s) { return core::to_valid_utf8(s); }

}  // namespace

std::string parent_dir_string(std::string_view path) {
  auto p = strip_trailing(path);
  if (p.empty() || p == "/") return {};
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return {};
  // "/a/b/" gives "/a". For "/a" the part before the slash is empty, which stands for the root and
  // is returned as "/". Repeated slashes are dropped, so "a//b" gives "a".
  auto parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return as_text(parent.empty() ? std::string_view("/") : parent);
}

std::string file_name_string(std::string_view path) {
  auto p = strip_trailing(path);
  if (p.empty() || p == "/") return {};
  auto slash = p.rfind('/');
  auto name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // A "." can remain only when it is the whole path, since strip_trailing removes a final "/.";
  // neither it nor ".." names an item.
  if (name == ".." || name == ".") return {};
  return as_text(name);
}

namespace {

// Keywords must be written in lower case, because they are searched for in the lower-cased file
// name; one with a capital letter would not match. The views point to string literals, which live
// as long as the program.
struct KeywordRow {
  const char* category;
  float confidence;
  std::vector<std::string_view> keywords;
};

// The rows are built once, on the first call, and shared afterwards. Their order matters, since it
// settles ties between keywords of equal length. Each confidence here is above the table's high
// threshold of 0.65, so a keyword hit is filed without asking the model.
const std::vector<KeywordRow>& keyword_rows() {
  static const std::vector<KeywordRow> rows = {
    {"健康医疗", 0.8f, {"体检", "病历", "处方", "化验", "医保", "疫苗", "病院", "処方箋", "병원", "건강검진", "arzt", "médico", "médecin"}},
    {"财务报销", 0.8f, {"发票", "报销", "账单", "对账单", "财报", "工资", "薪资", "流水", "invoice", "receipt", "請求書", "領収書", "영수증", "rechnung", "quittung", "factura", "recibo", "facture"}},
    {"法务合规", 0.8f, {"合同", "协议", "保密", "仲裁", "诉讼", "条款", "contract", "agreement", "契約", "계약서", "vertrag", "contrato", "confidencial", "contrat", "confidentiel"}},
    {"简历求职", 0.8f, {"简历", "求职", "面试", "resume", "履歴書", "이력서", "lebenslauf", "currículum", "curriculum"}},
    {"会议纪要", 0.8f, {"会议记录", "纪要", "参会", "决议", "議事録", "회의록", "protokoll", "réunion", "reunión"}},
    {"人事行政", 0.8f, {"离职", "入职", "转正", "考勤", "请假", "招聘", "社保", "制度", "勤怠", "採用", "근태", "휴가", "urlaub", "vacaciones", "congé"}},
    {"学习资料", 0.8f, {"课件", "讲义", "教材", "论文", "参考文献", "講義", "강의", "논문", "vorlesung", "apuntes", "thèse"}},
    {"旅行出游", 0.8f, {"旅行", "攻略", "行程", "机票", "酒店", "签证", "游记", "旅程", "여행", "숙소", "reise", "viaje", "vuelo", "voyage", "hotel"}},
    {"美食菜谱", 0.8f, {"菜谱", "食谱", "烘焙", "食材", "recipe", "レシピ", "料理", "레시피", "요리", "kochbuch", "cocina", "cuisine"}},
    {"购物消费", 0.8f, {"订单", "收据", "快递", "物流", "退换货", "优惠券", "注文", "配送", "주문", "배송", "bestellung", "compra", "envío", "commande", "livraison"}},
    {"家庭事务", 0.8f, {"租赁", "装修", "搬家", "物业", "水电煤", "賃貸", "引越し", "임대", "이사", "miete", "umzug", "alquiler", "mudanza", "loyer", "déménagement"}},
    {"保险理财", 0.8f, {"保单", "保险", "理财", "基金", "贷款", "信用卡", "保険", "ローン", "보험", "대출", "versicherung", "kredit", "seguro", "préstamo", "assurance", "crédit"}},
    {"证件身份", 0.8f, {"身份证", "护照", "驾照", "毕业证", "学位证", "户口本", "パスポート", "運転免許", "여권", "주민등록", "reisepass", "führerschein", "pasaporte", "passeport"}},
    {"设计素材", 0.8f, {"设计稿", "样机", "mockup", "figma", "sketch", "psd", "字体", "图标", "デザイン", "디자인", "design", "diseño"}},
    {"图片媒体", 0.75f, {"照片", "截图", "photo", "screenshot", "写真", "スクリーンショット", "사진", "스크린샷", "foto", "imagen"}},
    {"项目管理", 0.75f, {"排期", "里程碑", "甘特", "周报", "月报", "复盘", "验收", "报告", "总结", "report", "summary", "進捗", "보고서", "projekt", "meilenstein", "proyecto", "informe", "projet", "rapport"}},
    {"待分类", 0.8f, {"备份", "backup", "安装包", "setup", "install", "バックアップ", "백업", "설치", "sicherung", "instalador", "sauvegarde"}},
  };
  return rows;
}

// Extensions are lower case and without the dot, and are compared whole, unlike keywords, which
// match anywhere in the name.
struct ExtensionRow {
  std::vector<std::string_view> extensions;
  const char* category;
  float confidence;
};

// The archive row has 0.5, below the high threshold, because the extension says nothing of the
// content: the model decides when there is one, and otherwise the file stays pending.
const std::vector<ExtensionRow>& extension_rows() {
  static const std::vector<ExtensionRow> rows = {
      {{"jpg", "jpeg", "png", "gif", "bmp", "svg", "webp", "heic", "tiff", "ico"}, "图片媒体", 0.95f},
      {{"mp4", "mov", "avi", "mkv", "wmv", "flv", "webm"}, "图片媒体", 0.95f},
      {{"mp3", "wav", "flac", "aac", "ogg", "m4a", "wma"}, "图片媒体", 0.95f},
      {{"rs", "ts", "tsx", "js", "jsx", "py", "go", "java", "c", "cpp", "h", "sh", "bat"}, "技术文档", 0.85f},
      {{"html", "css", "scss", "sql", "json", "xml", "yaml", "yml", "toml"}, "技术文档", 0.8f},
      {{"zip", "rar", "7z", "tar", "gz", "dmg", "iso"}, "待分类", 0.5f},
  };
  return rows;
}

// The text after the last "." of a name; none when there is no dot or the only dot leads.
std::optional<std::string_view> name_extension(std::string_view name) {
  // "a.tar.gz" gives "gz" and ".bashrc" gives none. "name." gives an empty extension, which the
  // caller has to rule out.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

std::optional<RuleGuess> guess_category_by_rules(std::string_view file_name, std::string_view kind) {
  const std::string lower = core::lower_utf8(file_name);
  const KeywordRow* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& row : keyword_rows())
    for (auto kw : row.keywords) {
      // This is a plain substring search without word limits, so "reinstall.txt" matches "install"
      // and is guessed as "待分类".
      if (lower.find(kw) == std::string::npos) continue;
      // Length in characters, so "hotel" outweighs "发票" although it has fewer bytes.
      auto len = core::count_chars(kw);
      // In "invoice_report.pdf" the 7 characters of "invoice" beat the 6 of "report". The strict
      // comparison keeps the earlier row on a tie: "合同发票" matches two keywords of 2 characters and
      // goes to "财务报销".
      if (len > best_len) {
        best = &row;
        best_len = len;
      }
    }
  // A keyword wins over the extension even at a lower confidence: "invoice.jpg" is "财务报销" at 0.8,
  // not "图片媒体" at 0.95.
  if (best) return RuleGuess{best->category, best->confidence, "Filename keyword"};

  if (auto ext = name_extension(file_name); ext && !ext->empty()) {
    const std::string e = core::lower_utf8(*ext);
    for (const auto& row : extension_rows())
      for (auto x : row.extensions)
        if (e == x) return RuleGuess{row.category, row.confidence, "File extension"};
  }

  // Reached only when neither the name nor the extension matched. The 0.7 for media passes the
  // high threshold and is final, while 0.5 and 0.4 leave the choice to the model when one is
  // loaded.
  if (kind == "archive") return RuleGuess{kPendingName, 0.5f, "File type"};
  if (kind == "image" || kind == "video" || kind == "audio") return RuleGuess{"图片媒体", 0.7f, "File type"};
  if (kind == "text") return RuleGuess{"个人随笔", 0.4f, "File type"};
  return std::nullopt;
}

}  // namespace qv::organize
