/* Buttons rendered from HTML templates: 1 link, 2 submit, 3 check box, 4 image, 5 custom, 6
 * custom drop-down. Placeholders: {ID} {EVENT} {EVENT2} {CLASS} {CLASS_HOVER} {CLASS_ACTIVE}
 * {STYLE} {TEXT} {IMAGE} {IMAGEHOVER} {FLOAT} {WIDTH}. */
function ActionButton(id, type, text) {
  this.id = id;
  this.type = type;
  this.text = text || "";
  this.event = "";
  this.event2 = "";
  this.cssClass = "action_button";
  this.classHover = "action_button_hover";
  this.classActive = "action_button_active";
  this.style = "";
  this.image = "";
  this.imageHover = "";
  this.floatSide = "none";
  this.width = 73;
  this.enabled = true;
}

ActionButton.TYPE_LINK = 1;
ActionButton.TYPE_SUBMIT = 2;
ActionButton.TYPE_CHECKBOX = 3;
ActionButton.TYPE_IMAGE = 4;
ActionButton.TYPE_CUSTOM = 5;
ActionButton.TYPE_CUSTOM_DROPDOWN = 6;

ActionButton.templates = {
  1: '<a id="{ID}" class="{CLASS}" href="#" onclick="{EVENT}; return false;" style="float:{FLOAT};{STYLE}">{TEXT}</a>',
  2: '<input id="{ID}" type="submit" class="{CLASS}" value="{TEXT}" onclick="{EVENT}" style="float:{FLOAT};width:{WIDTH}px;{STYLE}">',
  3: '<label id="{ID}" class="{CLASS}" style="float:{FLOAT};{STYLE}"><input type="checkbox" onclick="{EVENT}"> {TEXT}</label>',
  4: '<img id="{ID}" class="{CLASS}" src="{IMAGE}" alt="{TEXT}" onclick="{EVENT}" onmouseover="this.src=\'{IMAGEHOVER}\'" onmouseout="this.src=\'{IMAGE}\'" style="float:{FLOAT};{STYLE}">',
  5: '<div id="{ID}" class="{CLASS}" onclick="{EVENT}" onmouseover="ActionButton.hover(this, true, \'{CLASS_HOVER}\')" onmouseout="ActionButton.hover(this, false, \'{CLASS_HOVER}\')" onmousedown="ActionButton.hover(this, true, \'{CLASS_ACTIVE}\')" onmouseup="ActionButton.hover(this, false, \'{CLASS_ACTIVE}\')" style="float:{FLOAT};width:{WIDTH}px;{STYLE}"><span class="action_button_text">{TEXT}</span></div>',
  6: '<div id="{ID}" class="{CLASS} action_button_dropdown" style="float:{FLOAT};width:{WIDTH}px;{STYLE}"><span class="action_button_text" onclick="{EVENT}">{TEXT}</span><span class="action_button_arrow" onclick="{EVENT2}"></span></div>'
};

ActionButton.escapeHtml = function (text) {
  return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;").replace(/'/g, "&#39;");
};

ActionButton.hover = function (element, on, cls) {
  if (element.getAttribute("data-disabled") === "true") return;
  var classes = " " + element.className + " ";
  if (on && classes.indexOf(" " + cls + " ") < 0) element.className += " " + cls;
  if (!on) element.className = classes.replace(" " + cls + " ", " ").replace(/^\s+|\s+$/g, "");
};

ActionButton.prototype.html = function () {
  var template = ActionButton.templates[this.type] || ActionButton.templates[ActionButton.TYPE_CUSTOM];
  var esc = ActionButton.escapeHtml;
  var values = {
    ID: esc(this.id),
    EVENT: esc(this.event),
    EVENT2: esc(this.event2),
    CLASS: esc(this.cssClass + (this.enabled ? "" : " action_button_disabled")),
    CLASS_HOVER: esc(this.classHover),
    CLASS_ACTIVE: esc(this.classActive),
    STYLE: esc(this.style),
    TEXT: esc(this.text),
    IMAGE: esc(this.image),
    IMAGEHOVER: esc(this.imageHover || this.image),
    FLOAT: esc(this.floatSide),
    WIDTH: String(parseInt(this.width, 10) || 73)
  };
  return template.replace(/\{([A-Z0-9_]+)\}/g, function (all, key) {
    return Object.prototype.hasOwnProperty.call(values, key) ? values[key] : all;
  });
};

ActionButton.prototype.renderInto = function (container) {
  container.insertAdjacentHTML("beforeend", this.html());
};

ActionButton.prototype.element = function () {
  return document.getElementById(this.id);
};

ActionButton.prototype.setEnabled = function (enabled) {
  this.enabled = !!enabled;
  var el = this.element();
  if (!el) return;
  el.setAttribute("data-disabled", this.enabled ? "false" : "true");
  ActionButton.hover(el, !this.enabled, "action_button_disabled");
};

ActionButton.prototype.setText = function (text) {
  this.text = text;
  var el = this.element();
  if (!el) return;
  var spans = el.getElementsByTagName("span");
  var target = spans.length ? spans[0] : el;
  if (target.tagName === "INPUT") target.value = text;
  else target.innerHTML = ActionButton.escapeHtml(text);
};

ActionButton.prototype.setImage = function (image, imageHover) {
  this.image = image;
  this.imageHover = imageHover || image;
  var el = this.element();
  if (el && el.tagName === "IMG") el.src = image;
};
