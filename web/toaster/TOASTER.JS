/* The hints page: the program hands it the hints HTML, escaped; buttons are built from the
 * hints' "TagId|Text|Width" parameters. A click on a button reaches the element it sits in, so
 * the hints HTML says what a button does with that element's onclick. */

/* "+" becomes a space, then the percent escapes are undone as the UTF-8 bytes they are, as the
 * view page decodes its URL; text whose escapes are no UTF-8 keeps the single-byte reading. */
function DecodeHintsHtml(html) {
  var text = String(html).replace(/\+/g, " ");
  try {
    return decodeURIComponent(text);
  } catch (e) {
    return unescape(text);
  }
}

/* The buttons of the hints' parameter element: [{tagId, text, width}] for every span whose text
 * has exactly three parts; the width defaults to 73 pixels. */
function ParseHintButtons(container) {
  var buttons = [];
  if (!container) return buttons;
  var spans = container.getElementsByTagName("span");
  for (var i = 0; i < spans.length; i++) {
    var text = spans[i].innerText !== undefined ? spans[i].innerText : spans[i].textContent;
    var parts = String(text).split("|");
    if (parts.length !== 3) continue;
    var width = parseInt(parts[2], 10);
    buttons.push({ tagId: parts[0], text: parts[1], width: isNaN(width) || width <= 0 ? 73 : width });
  }
  return buttons;
}

function SetHintsAndTipsContent(Html) {
  var hints = document.getElementById("divHints");
  try {
    hints.innerHTML = DecodeHintsHtml(Html);
  } catch (e) {
    return;
  }
  try {
    var buttons = ParseHintButtons(document.getElementById("spHintButtonParameters"));
    for (var i = 0; i < buttons.length; i++) {
      var target = document.getElementById(buttons[i].tagId);
      if (!target) continue;
      var button = new ActionButton("hintButton" + i, ActionButton.TYPE_CUSTOM, buttons[i].text);
      button.width = buttons[i].width;
      button.floatSide = "right";
      button.renderInto(target);
    }
  } catch (e2) {
    // The hints stay without buttons.
  }
}

function SetHintsAndTipsScrollY(value) {
  try {
    document.getElementById("divHints").style.overflowY = value ? "scroll" : "auto";
  } catch (e) {
    // nothing
  }
}
