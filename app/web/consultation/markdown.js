// The reply renderer: markdown-it with raw HTML, link detection and typographic
// replacements off. Every link is refused, so "[a](…)", "<https://…>" and "![x](…)" stay
// text; should a link token still appear it is drawn as a span, never as an anchor.
import MarkdownIt from 'markdown-it';

export const markdown = new MarkdownIt({ html: false, linkify: false, typographer: false });
markdown.validateLink = () => false;
markdown.renderer.rules.link_open = () => '<span class="md-link">';
markdown.renderer.rules.link_close = () => '</span>';
markdown.renderer.rules.image = (tokens, idx) => markdown.utils.escapeHtml(tokens[idx].content);

// The reply as nodes of a detached document: markdown-it escaped the text itself, so the
// markup is only its own.
export function renderMarkdown(text) {
  const parsed = new DOMParser().parseFromString(markdown.render(text), 'text/html');
  const fragment = document.createDocumentFragment();
  fragment.append(...parsed.body.childNodes);
  return fragment;
}
