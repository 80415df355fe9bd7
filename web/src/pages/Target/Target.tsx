import { PlaceholderPage } from '../shared/PlaceholderPage';

export default function Target() {
  return <PlaceholderPage title="Upload" />;
}
