// A picture that cannot be loaded hides its whole block (class `shot`, with
// its rings and pointer), so the step reads well on its text alone instead of
// showing a broken image.
export function hideBrokenPictures(root = document) {
  for (const img of root.querySelectorAll('.shot img')) {
    const hide = () => img.closest('.shot')?.classList.add('is-broken');
    // A picture whose load already failed sends no further error event.
    if (img.getAttribute('src') && img.complete && img.naturalWidth === 0) hide();
    else img.addEventListener('error', hide, { once: true });
  }
}
